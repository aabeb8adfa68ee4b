#!/usr/bin/python3
"""Size, start-up time and resident memory at rest of relay executables, side
by side (the dynamic Release build against the static one, for instance).

Usage: bench/footprint.py EXECUTABLE... [--runs N]
With PYTHONPATH=tests/support (the helpers shared with the tests, tests/support/relay_testing).

Size: the file as built and stripped (as the package and the image ship it).
Start-up: from exec to the ready line on standard error, median of N runs
(default 20). At rest: VmRSS and VmHWM one second after the ready line, with
no connection made. Every relay listens on a free loopback port and is
killed at the end.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from relay_testing.measure import status_fields
from relay_testing.processes import READY_LINE, free_port


def start(executable):
    began = time.monotonic()
    child = subprocess.Popen([executable, "--listen", f"127.0.0.1:{free_port()}"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    seen = b""
    while READY_LINE not in seen:
        chunk = os.read(child.stderr.fileno(), 4096)
        if not chunk:
            raise RuntimeError(f"{executable} did not start: {seen!r}")
        seen += chunk
    return child, time.monotonic() - began


def stop(child):
    child.send_signal(signal.SIGKILL)
    child.wait()
    child.stderr.close()


def memory(pid):
    fields = status_fields(pid)
    return tuple(int(fields[name].split()[0]) for name in ("VmRSS", "VmHWM"))


def stripped_size(executable):
    with tempfile.TemporaryDirectory() as work:
        target = os.path.join(work, "stripped")
        subprocess.run(["strip", "-o", target, executable], check=True)
        return os.path.getsize(target)


def main(argv):
    runs = 20
    if "--runs" in argv:
        at = argv.index("--runs")
        runs = int(argv[at + 1])
        del argv[at:at + 2]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    print("| Executable | Size | Stripped | Start-up (median of %d) | Resident at rest | Peak |"
          % runs)
    print("|---|---|---|---|---|---|")
    for executable in argv[1:]:
        times = []
        for _ in range(runs):
            child, seconds = start(executable)
            times.append(seconds)
            stop(child)
        child, _ = start(executable)
        time.sleep(1.0)
        rss, hwm = memory(child.pid)
        stop(child)
        print(f"| {executable} | {os.path.getsize(executable) / 2**20:.1f} MiB "
              f"| {stripped_size(executable) / 2**20:.1f} MiB "
              f"| {statistics.median(times) * 1000:.1f} ms | {rss / 1024:.1f} MiB "
              f"| {hwm / 1024:.1f} MiB |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
