"""The JavaScript client library (clients/js) and its node_modules."""
import os
import shutil
import subprocess

from .checks import Skip
from .paths import CLIENTS_JS


def install_node_modules():
    """The library's dependencies (`ws`, the crypto packages) from npm into
    clients/js/node_modules when missing or older than the lock file, as
    clients/js/test/run installs them (CTest runs the tests that do so one at
    a time: RESOURCE_LOCK clients_js_node_modules). Skip when Node.js or npm
    is missing."""
    if not shutil.which("node") or not shutil.which("npm"):
        raise Skip("Node.js and npm are needed (scripts/setup installs them)")
    modules = os.path.join(CLIENTS_JS, "node_modules")
    installed = os.path.join(modules, ".package-lock.json")
    lock = os.path.join(CLIENTS_JS, "package-lock.json")
    if (not os.path.isdir(os.path.join(modules, "ws")) or not os.path.exists(installed)
            or os.path.getmtime(lock) > os.path.getmtime(installed)):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                       cwd=CLIENTS_JS, stdin=subprocess.DEVNULL, check=True, timeout=300)
