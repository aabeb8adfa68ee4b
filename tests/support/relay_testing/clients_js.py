"""The JavaScript client library (clients/js) and its node_modules."""
import os
import shutil
import subprocess

from .checks import Skip
from .paths import CLIENTS_JS


def install_node_modules():
    """`ws`, the library's one dependency, from npm into clients/js/node_modules
    when missing, as clients/js/test/run installs it (CTest runs the tests that
    do so one at a time: RESOURCE_LOCK clients_js_node_modules). Skip when
    Node.js or npm is missing."""
    if not shutil.which("node") or not shutil.which("npm"):
        raise Skip("Node.js and npm are needed (scripts/setup installs them)")
    if not os.path.isdir(os.path.join(CLIENTS_JS, "node_modules", "ws")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                       cwd=CLIENTS_JS, stdin=subprocess.DEVNULL, check=True, timeout=300)
