"""Caddy (Debian's) run from deploy/caddy's shipped files."""
import os
import re

from .checks import check
from .fronts import Front, substitute
from .processes import free_port

CADDY = "/usr/bin/caddy"


class Caddy(Front):
    name = "caddy"
    program = CADDY

    def write_config(self, port):
        # No admin endpoint (two runs at once would share it), the plain-HTTP
        # redirect on a free port instead of 80, the test certificate instead
        # of ACME, and the site on this run's port.
        text = substitute(self.shipped, r"^(\s*)admin localhost:2019$",
                          rf"\1admin off\n\1http_port {free_port()}", 1, "admin line")
        text = substitute(text, r"^relay\.example\.org \{ # REPLACE$",
                          f"localhost:{port}, 127.0.0.1:{port} {{", 1, "site address")
        text = substitute(text, r"^(\s*)# tls /etc/ssl/vostrel-relay/fullchain\.pem "
                          r"/etc/ssl/vostrel-relay/privkey\.pem$",
                          rf"\1tls {self.cert} {self.key}", 1, "certificate line")
        text = self.proxy_lines(text)
        config = os.path.join(self.work, "Caddyfile")
        with open(config, "w") as f:
            f.write(text)
        return config

    def proxy_lines(self, text):
        """Each instance is named on two reverse_proxy lines (rooms and health),
        several instances on one line in the sharded file."""
        lines = text.split("\n")
        named = 0
        for index, line in enumerate(lines):
            if line.lstrip().startswith("reverse_proxy "):
                lines[index], made = self.upstreams_in(line)
                named += made
        check(named == 2 * len(self.relay_ports),
              f"shipped config: {named} upstream addresses on reverse_proxy lines")
        return "\n".join(lines)

    def upstreams_in(self, line):
        return re.subn(r"127\.0\.0\.1:(\d+)",
                       lambda match: f"127.0.0.1:{self.relay_port(int(match.group(1)))}", line)

    def environment(self):
        # Caddy keeps certificates and its last configuration under these.
        return dict(os.environ, XDG_DATA_HOME=self.work, XDG_CONFIG_HOME=self.work,
                    HOME=self.work)

    def check_command(self, config):
        return [CADDY, "validate", "--adapter", "caddyfile", "--config", config]

    def run_command(self, config):
        return [CADDY, "run", "--adapter", "caddyfile", "--config", config]

    def owns_refusal(self, body):
        return body == b""  # the relay's own 413 says why in its body
