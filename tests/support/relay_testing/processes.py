"""Child processes, every one stopped at the end whatever happened, and the
relay among them."""
import os
import select
import signal
import socket
import subprocess
import sys
import time

from .checks import CheckFailed, check

READY_LINE = b"vostrel relay ready; no asset persistence or payload logging\n"
START_LIMIT = 15.0  # seconds for a process to come up
START_ATTEMPTS = 5  # ports taken meanwhile by someone else


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Processes:
    """Every child started by the run; stop_all() ends them whatever happened."""

    def __init__(self):
        self.children = []

    def start(self, argv, **kwargs):
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        self.children.append(child)
        return child

    @staticmethod
    def stop(child, how=signal.SIGTERM, limit=10.0):
        # Each child leads its own process group, so a front's workers get the
        # signal too; the group is signalled only while its leader is unreaped.
        if child.poll() is not None:
            return
        try:
            os.killpg(child.pid, how)
            child.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait(timeout=limit)

    def stop_all(self):
        for child in reversed(self.children):
            try:
                self.stop(child)
            except (OSError, subprocess.TimeoutExpired) as error:
                print(f"could not stop {child.args[0]} ({child.pid}): {error}", file=sys.stderr)
            for stream in (child.stdout, child.stderr):
                if stream:
                    stream.close()


def read_until(stream, wanted, deadline):
    """Reads `stream` until `wanted` was seen, it ended or the deadline passed."""
    seen = b""
    fd = stream.fileno()
    while wanted not in seen and time.monotonic() < deadline:
        remaining = max(0.0, deadline - time.monotonic())
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        seen += chunk
    return seen


class Relay:
    def __init__(self, processes, executable, port=None):
        self.processes = processes
        self.executable = executable
        self.child = None
        self.port = port
        self.start(fixed_port=port is not None)

    def start(self, fixed_port):
        last = b""
        for _ in range(START_ATTEMPTS):
            port = self.port if fixed_port else free_port()
            child = self.processes.start(
                [self.executable, "--listen", f"127.0.0.1:{port}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            last = read_until(child.stderr, READY_LINE, time.monotonic() + START_LIMIT)
            if READY_LINE in last:
                self.child, self.port = child, port
                return
            self.processes.stop(child)
            last += child.stderr.read()
            if b"Address already in use" not in last:
                break
            time.sleep(0.5)  # a port bound by someone else, or ours not yet free
        raise CheckFailed(f"relay did not start: {last.decode(errors='replace')}")

    def stop(self):
        Processes.stop(self.child)
        check(self.child.poll() is not None, "relay did not stop")
