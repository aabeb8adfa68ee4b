"""HAProxy (Debian's) run from deploy/haproxy's shipped files."""
import os

from e2e_support import Front, substitute

HAPROXY = "/usr/sbin/haproxy"


class HAProxy(Front):
    name = "haproxy"
    program = HAPROXY

    def write_config(self, port):
        # HAProxy reads the certificate and its key from one file.
        pem = os.path.join(self.work, "relay.pem")
        with open(pem, "w") as out:
            for part in (self.cert, self.key):
                with open(part) as f:
                    out.write(f.read())
        text = substitute(self.shipped, r"^(\s*bind) :::443 v4v6 ssl crt \S+",
                          rf"\1 127.0.0.1:{port} ssl crt {pem}", 1, "bind line")
        per_port = 1 if len(self.relay_ports) == 1 else 2  # rooms and health
        text = self.upstreams(text, r"^(\s*server \S+ )127\.0\.0\.1:(\d+)", per_port)
        config = os.path.join(self.work, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(text)
        return config

    def check_command(self, config):
        return [HAPROXY, "-c", "-f", config]

    def run_command(self, config):
        return [HAPROXY, "-db", "-f", config]

    def owns_refusal(self, body):
        return b"413 Payload Too Large" in body or b"Request Entity Too Large" in body
