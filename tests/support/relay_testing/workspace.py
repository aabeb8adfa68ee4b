"""A test's run: its environment (the executables, the deploy directory, a
certificate for its fronts) in a fresh temporary directory, every process it
started stopped at the end, on failure too."""
import asyncio
import os
import ssl
import subprocess
import sys
import tempfile
import traceback

from .checks import SKIPPED, CheckFailed, Skip, check
from .processes import Processes

WHOLE_RUN_LIMIT = 200.0


class Environment:
    def __init__(self, executable, deploy, work, processes, probe=None):
        self.executable, self.deploy, self.work = executable, deploy, work
        self.probe = probe
        self.processes = processes
        self.cert = os.path.join(work, "cert.pem")
        self.key = os.path.join(work, "key.pem")
        result = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", self.key, "-out", self.cert],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        check(result.returncode == 0, f"openssl: {result.stderr.decode(errors='replace')}")
        self.tls = ssl.create_default_context(cafile=self.cert)


def run_in_workspace(label, scenario, programs=(), limit=WHOLE_RUN_LIMIT, mode=0o700):
    """Runs the coroutine function `scenario(work, processes)` in a fresh
    temporary directory within `limit` seconds, stops every process it started
    whatever happened, and returns the exit status: 0, 1 after printing the
    failure, or SKIPPED after printing why."""
    failed = f"FAIL ({label})" if label else "FAIL"
    for program in programs:
        if not os.access(program, os.X_OK):
            print(f"{failed}: {program} is missing (scripts/setup installs it)", file=sys.stderr)
            return 1
    processes = Processes()
    with tempfile.TemporaryDirectory(prefix="relay-e2e-") as work:
        os.chmod(work, mode)
        try:
            asyncio.run(asyncio.wait_for(scenario(work, processes), limit))
        except Skip as reason:
            print(f"SKIP: {reason}", file=sys.stderr)
            return SKIPPED
        except CheckFailed as failure:
            print(f"{failed}: {failure}", file=sys.stderr)
            return 1
        except Exception:  # a step that ran out of time, a process that did not start...
            print(f"{failed}:\n{traceback.format_exc()}", file=sys.stderr)
            return 1
        finally:
            processes.stop_all()
    return 0
