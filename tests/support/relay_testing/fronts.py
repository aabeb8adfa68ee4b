"""A front (nginx, Caddy, HAProxy) in front of relays, run from its shipped
configuration file with only the addresses, the certificate and the places of
its logs filled in by the test (nginx.py, caddy.py, haproxy.py); and the
relay's paths as a client sees them through it."""
import asyncio
import os
import re
import signal
import ssl
import subprocess
import time

from .checks import CheckFailed, check
from .clients import STEP_LIMIT, expect_text, https, join
from .processes import START_ATTEMPTS, START_LIMIT, Processes, free_port

SHIPPED_PORTS = (8787, 8788)  # the upstream ports written in the shipped files


def substitute(text, pattern, replacement, count, what):
    """`pattern` replaced exactly `count` times in a shipped file, or the check fails."""
    result, made = re.subn(pattern, replacement, text, flags=re.MULTILINE)
    check(made == count, f"shipped config: expected {count} {what}, found {made}")
    return result


class Front:
    """A proxy in front of relays, started from its shipped configuration.

    Subclasses name the program and fill in the configuration. Every shipped
    front answers 502 for an instance that does not run (503 is the relay's)."""

    name = ""
    program = ""
    stop_signal = signal.SIGTERM
    # Access tickets: None switches them off the documented way; (current key,
    # previous key), each the base64 of 32 bytes, switches them on.
    ticket_keys = None

    def __init__(self, processes, work, shipped_file, relay_ports, cert, key):
        self.processes = processes
        self.work = work
        self.shipped_file = shipped_file
        with open(shipped_file) as f:
            self.shipped = f.read()
        self.relay_ports = relay_ports
        self.cert, self.key = cert, key
        self.child = None
        self.port = None

    # What each front provides.
    def write_config(self, port):
        """Writes this run's configuration; returns its path."""
        raise NotImplementedError

    def check_command(self, config):
        raise NotImplementedError

    def run_command(self, config):
        raise NotImplementedError

    def environment(self):
        return None

    def reload(self):
        """Reads the configuration again with this run's ticket keys; connections
        already open stay."""
        raise NotImplementedError

    def owns_refusal(self, body):
        """Whether a 413's body is the front's own (not the relay's)."""
        return True

    def check_quiet(self):
        """Checks of the front's own logging beyond check_no_request_logged."""

    def relay_port(self, shipped_port):
        """This run's relay for an upstream port written in the shipped file."""
        ports = dict(zip(SHIPPED_PORTS, self.relay_ports))
        check(shipped_port in ports, f"shipped config: unexpected upstream port {shipped_port}")
        return ports[shipped_port]

    def upstreams(self, text, pattern, per_port):
        """The shipped upstream lines (`pattern` with the prefix in group 1 and
        the shipped port in group 2) pointed at this run's relays."""
        def upstream(match):
            return f"{match.group(1)}127.0.0.1:{self.relay_port(int(match.group(2)))}"

        return substitute(text, pattern, upstream, per_port * len(self.relay_ports),
                          "upstream server lines")

    def syntax_check(self):
        config = self.write_config(free_port())
        result = subprocess.run(self.check_command(config), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=START_LIMIT, env=self.environment())
        check(result.returncode == 0, f"{self.name} refused the config: "
              f"{(result.stdout + result.stderr).decode(errors='replace')}")

    async def start(self, tls, port=None):
        """Starts the front on `port` (a free one when None) and waits until it
        answers /health over TLS."""
        last = ""
        fixed = port
        for _ in range(START_ATTEMPTS):
            port = fixed or free_port()
            config = self.write_config(port)
            with open(os.path.join(self.work, "front-output.log"), "ab") as output:
                child = self.processes.start(self.run_command(config), stdout=output,
                                             stderr=output, env=self.environment())
            deadline = time.monotonic() + START_LIMIT
            while child.poll() is None and time.monotonic() < deadline:
                try:
                    status, _, body = await https(port, tls, "GET", "/health", limit=2.0)
                    if status == 200 and body == b"ok":
                        self.child, self.port = child, port
                        return
                except (OSError, asyncio.TimeoutError, ssl.SSLError, CheckFailed):
                    pass
                await asyncio.sleep(0.1)
            self.processes.stop(child)
            last = self.logs().decode(errors="replace")
            if "address already in use" not in last.lower():
                break
        raise CheckFailed(f"{self.name} did not come up: {last}")

    def logs(self):
        """Everything the front wrote: its output and every log file."""
        text = b""
        for name in sorted(os.listdir(self.work)):
            if name.endswith(".log"):
                with open(os.path.join(self.work, name), "rb") as f:
                    text += f.read()
        return text

    def stop(self):
        # Graceful first: whatever it logs on the way out is part of the check.
        Processes.stop(self.child, self.stop_signal, limit=5.0)


class Proxy:
    """The relay paths as seen through a front."""

    def __init__(self, front, tls):
        self.front, self.port, self.tls = front, front.port, tls

    def ws_url(self, endpoint, room, slot):
        return f"wss://127.0.0.1:{self.port}/v1/{endpoint}/{room}/{slot}"

    async def pair(self, endpoint, room):
        a = await join(self.ws_url(endpoint, room, "a"), self.tls)
        b = await join(self.ws_url(endpoint, room, "b"), self.tls)
        for client, slot in ((a, "a"), (b, "b")):
            await expect_text(client, "peer-ready", f"{endpoint} room, slot {slot}")
        return a, b

    async def trigger(self, room, body, limit=STEP_LIMIT + 20):
        path = f"/v1/persona/{room}/vault-7/persona-3/automation/trigger"
        headers = {"Authorization": "Bearer hook-token", "Content-Type": "application/json"}
        return await https(self.port, self.tls, "POST", path, body, headers, limit=limit)


async def check_plain_http(proxy):
    cases = (("/health", 200, b"ok"), ("/v1/unknown", 404, None), ("/", 404, None))
    for path, status, body in cases:
        got_status, _, got_body = await https(proxy.port, proxy.tls, "GET", path)
        check(got_status == status and (body is None or got_body == body),
              f"GET {path}: {got_status} {got_body[:100]!r}, expected {status} {body!r}")


def check_no_request_logged(front, rooms):
    """No line the front wrote names a room or a relay path."""
    front.check_quiet()
    text = front.logs()
    for room in rooms:
        check(room.encode() not in text, f"{front.name} logged a room id")
    check(b"/v1/" not in text, f"{front.name} logged a relay path")
