"""nginx (Debian's) run from deploy/nginx's shipped files."""
import os
import signal

from .checks import check
from .fronts import Front, substitute
from .paths import DEPLOY
from .tickets import nginx_keys_text

NGINX = "/usr/sbin/nginx"
# Debian's libnginx-mod-http-js; Debian's nginx.conf loads it from modules-enabled.
JS_MODULE = "/usr/lib/nginx/modules/ngx_http_js_module.so"
TICKETS_INCLUDE = r"^(\s*include) /etc/nginx/vostrel-relay-tickets\.conf;.*\n"
TICKETS_ON = r"^(\s*set \$vostrel_ticket_access )on;$"


def site_config(shipped, listen_port, cert, key, log_dir):
    """The shipped file with this run's listen address, certificate and log directory."""
    text = substitute(shipped, r"^(\s*)listen 443 ssl http2;",
                      rf"\1listen 127.0.0.1:{listen_port} ssl http2;", 1, "IPv4 listen line")
    text = substitute(text, r"^\s*listen \[::\]:443 ssl http2;\n", "", 1, "IPv6 listen line")
    text = substitute(text, r"^(\s*ssl_certificate)\s+\S+;", rf"\1 {cert};", 1, "certificate")
    text = substitute(text, r"^(\s*ssl_certificate_key)\s+\S+;", rf"\1 {key};", 1,
                      "certificate key")
    return substitute(text, r"^(\s*error_log) /var/log/nginx/(\S+) emerg;",
                      rf"\1 {log_dir}/\2 emerg;", 1, "error log at level emerg")


def main_config(work, site_file):
    """Shaped like Debian's /etc/nginx/nginx.conf: an access log for everything."""
    user = "user root;\n" if os.geteuid() == 0 else ""  # workers must reach `work`
    temp = "\n".join(f"    {kind}_temp_path {work}/{kind}_temp;"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""load_module {JS_MODULE};
{user}worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{
    worker_connections 256;
}}
http {{
    default_type application/octet-stream;
    access_log {work}/access.log;
{temp}
    include {site_file};
}}
"""


class Nginx(Front):
    name = "nginx"
    program = NGINX
    stop_signal = signal.SIGQUIT

    # Lines a test adds inside the server block (before the catch-all location).
    extra_locations = ""

    def site(self, port):
        text = site_config(self.shipped, port, self.cert, self.key, self.work)
        per_port = 1 if len(self.relay_ports) == 1 else 2  # rooms and health upstreams
        text = self.upstreams(text, r"^(\s*server )127\.0\.0\.1:(\d+)", per_port)
        text = substitute(text, r"^(js_path) /etc/nginx/njs/;",
                          rf"\1 {os.path.join(self.deploy_dir, '')};", 1, "js_path")
        # Access tickets: the shipped include points at this run's keys, or
        # they are switched off (the documented way to let anyone take rooms).
        keys = os.path.join(self.work, "vostrel-relay-tickets.conf")
        text = substitute(text, TICKETS_INCLUDE,
                          rf"\1 {keys};\n" if self.ticket_keys else "", 1, "tickets include")
        if not self.ticket_keys:
            text = substitute(text, TICKETS_ON, r"\1off;", 1, "tickets switch")
        if self.extra_locations:
            text = substitute(text, r"^(\s*location / \{)", self.extra_locations + r"\n\1", 1,
                              "catch-all location")
        return text

    @property
    def deploy_dir(self):
        """Where vostrel_ticket.js is: beside the shipped file, or (for a copy
        a test edited elsewhere) in this repository's deploy/nginx."""
        beside = os.path.dirname(os.path.abspath(self.shipped_file))
        if os.path.exists(os.path.join(beside, "vostrel_ticket.js")):
            return beside
        return os.path.join(DEPLOY, "nginx")

    def write_ticket_keys(self):
        current, previous = self.ticket_keys
        with open(os.path.join(self.work, "vostrel-relay-tickets.conf"), "w") as f:
            f.write(nginx_keys_text(current, previous))

    def reload(self):
        self.write_ticket_keys()
        os.kill(self.child.pid, signal.SIGHUP)

    def write_config(self, port):
        if self.ticket_keys:
            self.write_ticket_keys()
        site_file = os.path.join(self.work, "site.conf")
        with open(site_file, "w") as f:
            f.write(self.site(port))
        main_file = os.path.join(self.work, "nginx.conf")
        with open(main_file, "w") as f:
            f.write(main_config(self.work, site_file))
        return main_file

    def command(self, main_file, *extra):
        return [NGINX, "-p", self.work + "/", "-e", os.path.join(self.work, "startup.log"),
                "-c", main_file, *extra]

    def check_command(self, config):
        return self.command(config, "-t")

    def run_command(self, config):
        return self.command(config, "-g", "daemon off;")

    def owns_refusal(self, body):
        return b"nginx" in body

    def check_quiet(self):
        # Debian's main configuration logs every request: the site must switch it off.
        access_log = os.path.join(self.work, "access.log")
        check(not os.path.exists(access_log) or os.path.getsize(access_log) == 0,
              "nginx wrote an access log")
