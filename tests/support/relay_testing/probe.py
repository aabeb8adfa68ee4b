"""vostrel-relay-probe through a front."""
import subprocess

from .checks import check

PROBE_LIMIT = 90.0  # seconds for a whole probe run


def run_probe(env, port, *extra):
    """vostrel-relay-probe through a front: (exit status, report). The URL names
    the certificate's host; --connect sends the connections to the front."""
    argv = [env.probe, f"https://localhost:{port}", "--connect", f"127.0.0.1:{port}",
            "--cacert", env.cert, "--timeout", "5", *extra]
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=PROBE_LIMIT)
    return result.returncode, result.stdout.decode(errors="replace") + \
        result.stderr.decode(errors="replace")


def check_probe(env, port):
    if not env.probe:
        return
    status, report = run_probe(env, port, "--idle", "2")
    print(report, end="")
    check(status == 0 and "FAIL" not in report and "SKIP" not in report,
          f"the probe found a problem in the shipped configuration:\n{report}")
