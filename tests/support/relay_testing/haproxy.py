"""HAProxy (Debian's) run from deploy/haproxy's shipped files."""
import os
import re
import runpy
import signal
import time
import types

from .checks import check
from .fronts import Front, substitute
from .paths import DEPLOY
from .processes import START_LIMIT, free_port
from .tickets import haproxy_keys_text

HAPROXY = "/usr/sbin/haproxy"
LOADED = b"Loading success."  # what the master-worker says once a configuration runs
RELOAD_SETTLE = 1.0  # seconds between the master seen ready and the next signal
SERVER_LINE = re.compile(r"^(\s*server )relay\d* 127\.0\.0\.1:(\d+)(.*)$")
METRICS_BIND = re.compile(r"^(\s*bind) 127\.0\.0\.1:8405$", re.MULTILINE)  # packing.cfg's exporter
ROLL_FLEET = os.path.join(DEPLOY, "haproxy", "roll_fleet.py")


def section(text, header):
    """The lines of one section of a HAProxy file, without comments or blank lines."""
    lines, inside = [], False
    for line in text.split("\n"):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if not line[0].isspace():
            inside = stripped == header
        elif inside:
            lines.append(stripped)
    return lines


def load_roll_fleet():
    """deploy/haproxy/roll_fleet.py, the operators' tool for HAProxy's runtime
    API, loaded as a module (its functions and constants as attributes), for
    the tests that drive a fleet with it."""
    return types.SimpleNamespace(**runpy.run_path(ROLL_FLEET, run_name="roll_fleet"))


class HAProxy(Front):
    name = "haproxy"
    program = HAPROXY

    # The packing file's peers section: this node's name and every node's
    # (name, port) on loopback; None leaves a file without one as it is.
    peer_name = None
    peers = None
    # Lines a measurement adds to the global section (a stats socket).
    extra_global = ""
    # The shipped hard-stop-after, shortened for a test (None keeps it).
    hard_stop_after = None
    # When the master was last seen ready, started or reloaded (None: not yet).
    loaded_at = None
    # The Prometheus exporter's port of this run (None: the file has none).
    metrics_port = None

    def write_config(self, port):
        # HAProxy reads the certificate and its key from one file.
        pem = os.path.join(self.work, "relay.pem")
        with open(pem, "w") as out:
            for part in (self.cert, self.key):
                with open(part) as f:
                    out.write(f.read())
        text = substitute(self.shipped, r"^(\s*bind) :::443 v4v6 ssl crt \S+",
                          rf"\1 127.0.0.1:{port} ssl crt {pem}", 1, "bind line")
        text = self.servers(text)
        if METRICS_BIND.search(text):
            # A port of its own each run: two nodes, or two tests, on one host.
            self.metrics_port = free_port()
            text = substitute(text, METRICS_BIND.pattern, rf"\1 127.0.0.1:{self.metrics_port}", 1,
                              "metrics bind line")
        if not self.ticket_keys:  # the documented way to let anyone take rooms
            text = substitute(text, r"^(\s*acl ticket_access) always_true$", r"\1 always_false", 1,
                              "ticket switch")
        else:
            self.write_ticket_keys()
        if self.peers is not None:
            lines = "\n".join(f"    peer {name} 127.0.0.1:{peer_port}"
                              for name, peer_port in self.peers)
            text = substitute(text, r"^    peer front1 .*\n    # peer front2 .*$", lines, 1,
                              "peer lines")
        # The runtime API of the shipped file (packing.cfg), in this run's
        # work directory.
        text = re.sub(r"^(\s*stats socket) /run/haproxy/admin\.sock",
                      rf"\1 {self.admin_socket()}", text, count=1, flags=re.M)
        if self.hard_stop_after:
            text = substitute(text, r"^(\s*hard-stop-after) \S+$", rf"\1 {self.hard_stop_after}",
                              1, "hard-stop-after")
        if self.extra_global:
            text = substitute(text, r"^global\n", f"global\n{self.extra_global}", 1,
                              "global section")
        config = os.path.join(self.work, f"haproxy-{port}.cfg")
        with open(config, "w") as f:
            f.write(text)
        return config

    def servers(self, text):
        """Each backend's server lines: one per relay of this run, shaped like
        the shipped ones (a fleet may have more relays than the file shows)."""
        out, block = [], []
        blocks = 0
        for line in text.split("\n") + [""]:
            if SERVER_LINE.match(line):
                block.append(line)
                continue
            if block:
                blocks += 1
                for shipped in block:
                    self.relay_port(int(SERVER_LINE.match(shipped).group(2)))
                template = SERVER_LINE.match(block[0])
                out += [f"{template.group(1)}relay{index + 1} 127.0.0.1:{relay_port}"
                        f"{template.group(3)}" for index, relay_port in enumerate(self.relay_ports)]
                block = []
            out.append(line)
        check(blocks > 0, "shipped config: no server lines")
        return "\n".join(out[:-1])

    def admin_socket(self):
        return os.path.join(self.work, "admin.sock")

    def keys_file(self):
        return os.path.join(self.work, "vostrel-relay-tickets.cfg")

    def write_ticket_keys(self):
        current, previous = self.ticket_keys
        with open(self.keys_file(), "w") as f:
            f.write(haproxy_keys_text(current, previous))

    def key_option(self):
        return ["-f", self.keys_file()] if self.ticket_keys else []

    # As deploy/README.md has operators run it: a warning fails (-dW).
    def check_command(self, config):
        return [HAPROXY, "-dW", "-c", "-f", config] + self.key_option() + self.name_option()

    def run_command(self, config):
        # With tickets, master-worker (-W) so that SIGUSR2 reloads the keys.
        master = ["-W"] if self.ticket_keys else []
        return [HAPROXY, *master, "-dW", "-db", "-f", config] + self.key_option() + \
            self.name_option()

    async def start(self, tls, port=None):
        await super().start(tls, port)
        self.loaded_at = time.monotonic()

    def reload(self):
        # The master re-executes itself to reload and may miss a signal that
        # arrives meanwhile: one reload at a time, each until it says so. It
        # also says so a moment before it handles signals again: here a
        # signal sent up to 20 ms after "Loading success." was lost within a
        # few reloads, one sent 50 ms after never (40 in a row). So the next
        # signal waits until the master has settled.
        if self.loaded_at is not None:
            time.sleep(max(0.0, self.loaded_at + RELOAD_SETTLE - time.monotonic()))
        done = self.logs().count(LOADED)
        self.write_ticket_keys()
        os.kill(self.child.pid, signal.SIGUSR2)
        deadline = time.monotonic() + START_LIMIT
        while self.logs().count(LOADED) == done:
            check(time.monotonic() < deadline, "haproxy did not reload")
            time.sleep(0.05)
        self.loaded_at = time.monotonic()

    def name_option(self):
        return ["-L", self.peer_name] if self.peer_name else []

    def owns_refusal(self, body):
        return b"413 Payload Too Large" in body or b"Request Entity Too Large" in body


class ComposeHAProxy(HAProxy):
    """deploy/compose's HAProxy (the ticket check behind Caddy), run from its
    shipped file: the relay's service name becomes a loopback relay, and its
    cleartext port a TLS one on loopback with HTTP/2, as Caddy offers them, so
    that the clients and the probe reach it as they reach the other fronts."""

    def __init__(self, *args):
        super().__init__(*args)
        self.shipped = substitute(self.shipped, r"^(\s*server relay) relay:8787",
                                  r"\1 127.0.0.1:8787", 1, "relay server line")
        self.shipped = substitute(self.shipped, r"^(\s*bind) :8787$",
                                  r"\1 :::443 v4v6 ssl crt - alpn h2,http/1.1", 1,
                                  "compose bind line")


class ComposeShardedHAProxy(HAProxy):
    """deploy/compose's sharded HAProxy, for the checks made at the front
    alone: its relays' service names become loopback relays, and its first
    port (Caddy's for relay-1) a TLS one as above; the second port goes."""

    def __init__(self, *args):
        super().__init__(*args)
        for index in (1, 2):
            self.shipped = substitute(self.shipped, rf"^(\s*server relay{index}) relay-{index}:8787",
                                      rf"\1 127.0.0.1:{8786 + index}", 2, f"relay-{index} lines")
        self.shipped = substitute(self.shipped, r"^(\s*bind) :8787\n\s*bind :8788$",
                                  r"\1 :::443 v4v6 ssl crt - alpn h2,http/1.1", 1,
                                  "compose bind lines")
