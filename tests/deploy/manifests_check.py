#!/usr/bin/python3
"""The container deployments' copies of the shipped front files, checked
against the originals and by the fronts themselves (no network, no cluster).

Usage: manifests_check.py DEPLOY_DIR

- deploy/compose/Caddyfile and Caddyfile.sharded are deploy/caddy's files
  with only the site address and the upstreams changed (and a header), and
  Debian's Caddy adapts them;
- deploy/compose/haproxy.cfg and haproxy.sharded.cfg (the ticket check
  between Caddy and the relays) have deploy/haproxy/haproxy.cfg's ticket
  rules, every line in the same order with nothing between them, tickets on,
  no log line, and Debian's HAProxy accepts them with a keys file;
- the HAProxy configuration in deploy/kubernetes/fleet.yaml has every rule of
  deploy/haproxy/packing.cfg in the same order (only the peers, the bind line
  and the server lines differ), and Debian's HAProxy accepts it (`haproxy
  -c`, the cluster's DNS names resolved at run time only);
- every manifest and compose file is YAML, each document with the fields a
  Kubernetes object or a compose file must have.

kubectl's client-side dry run is not used: it needs an API server for the
kinds (discovery) and for the schema (OpenAPI). podman kube play runs the
manifests for real (tests/container/run-long).
"""
import os
import re
import subprocess
import sys
import tempfile

import yaml

from e2e_support import CheckFailed, check

CADDY = "/usr/bin/caddy"
HAPROXY = "/usr/sbin/haproxy"


def read(path):
    with open(path) as f:
        return f.read()


def run(argv, env=None):
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                            env=env)
    check(result.returncode == 0, f"{' '.join(argv)}:\n"
          f"{(result.stdout + result.stderr).decode(errors='replace')}")


def without_header(text):
    """A compose Caddyfile without the lines it adds before the shipped file."""
    marker = "#\n"
    check(text.startswith("# Caddy in front of the relay in deploy/compose"),
          "compose Caddyfile: the header is missing")
    return text[text.index(marker) + len(marker):]


def check_caddyfiles(deploy):
    # Caddy's upstream is HAProxy (the ticket check), one port per relay.
    cases = (("Caddyfile", {"127.0.0.1:8787": "tickets:8787"}),
             ("Caddyfile.sharded", {"127.0.0.1:8787": "tickets:8787",
                                    "127.0.0.1:8788": "tickets:8788"}))
    for name, upstreams in cases:
        expected = read(os.path.join(deploy, "caddy", name))
        expected = expected.replace("relay.example.org { # REPLACE", "{$RELAY_DOMAIN} {")
        for shipped, service in upstreams.items():
            expected = expected.replace(shipped, service)
        copy = os.path.join(deploy, "compose", name)
        check(without_header(read(copy)) == expected,
              f"compose/{name} differs from caddy/{name} beyond the site and upstreams")
        env = dict(os.environ, RELAY_DOMAIN="relay.example.org")
        run([CADDY, "adapt", "--adapter", "caddyfile", "--config", copy], env)


def rules(text):
    """The configuration lines that are not comments, peers, binds or servers."""
    kept = []
    for line in text.split("\n"):
        line = line.split("#", 1)[0].rstrip() if not line.lstrip().startswith("#") else ""
        if not line or re.match(r"\s*(peer|peers|bind|server|server-template|stats)\b", line):
            continue
        line = line.replace(" peers vostrel_relay_fronts", "")
        kept.append(line)
    return kept


def ticket_rules(text):
    """The ticket block of a HAProxy file: from the switch to its last rule."""
    lines = rules(text)
    first = [index for index, line in enumerate(lines) if "acl ticket_access" in line]
    check(len(first) == 1, "a HAProxy file without one ticket switch")
    last = max(index for index, line in enumerate(lines) if "ticket_access" in line)
    return lines[first[0]:last + 1]


def write_ticket_keys(path):
    """A keys file as deploy/README.md writes one (any key will do for -c)."""
    key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
    with open(path, "w") as f:
        f.write(f"global\n    set-var proc.vostrel_ticket_key str({key})\n"
                f"    set-var proc.vostrel_ticket_previous_key str({key})\n")


def check_compose_haproxy(deploy):
    shipped = ticket_rules(read(os.path.join(deploy, "haproxy", "haproxy.cfg")))
    check(shipped[0].strip() == "acl ticket_access always_true",
          "haproxy/haproxy.cfg: tickets are not on")
    with tempfile.TemporaryDirectory(prefix="relay-manifests-") as work:
        keys = os.path.join(work, "tickets.cfg")
        write_ticket_keys(keys)
        for name in ("haproxy.cfg", "haproxy.sharded.cfg"):
            path = os.path.join(deploy, "compose", name)
            text = read(path)
            check(ticket_rules(text) == shipped,
                  f"compose/{name}: its ticket rules are not haproxy/haproxy.cfg's")
            check(not any(re.match(r"\s*log\b", line) for line in rules(text)),
                  f"compose/{name}: a log line")
            # The relays' names resolve in the compose network only
            # (init-addr none): -c passes without them.
            run([HAPROXY, "-c", "-q", "-f", path, "-f", keys])


def check_fleet_haproxy(deploy, config):
    packing = rules(read(os.path.join(deploy, "haproxy", "packing.cfg")))
    fleet = rules(config)
    position = 0
    for line in packing:
        try:
            position = fleet.index(line, position) + 1
        except ValueError:
            raise CheckFailed(f"fleet.yaml's HAProxy lacks packing.cfg's {line.strip()!r} "
                              "(or has it out of order)")
    with tempfile.TemporaryDirectory(prefix="relay-manifests-") as work:
        # The Secret's two files, as Kubernetes mounts them.
        crt = os.path.join(work, "tls.crt")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
             "-subj", "/CN=localhost", "-keyout", os.path.join(work, "tls.key"), "-out", crt])
        path = os.path.join(work, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(config.replace("/etc/haproxy/tls/tls.crt", crt))
        run([HAPROXY, "-c", "-q", "-f", path])


def check_yaml(deploy):
    fleet_config = None
    for name in ("relay.yaml", "ingress.yaml", "fleet.yaml"):
        with open(os.path.join(deploy, "kubernetes", name)) as f:
            for document in yaml.safe_load_all(f):
                for field in ("apiVersion", "kind", "metadata"):
                    check(field in document, f"kubernetes/{name}: a document without {field}")
                if document["kind"] == "ConfigMap":
                    fleet_config = document["data"]["haproxy.cfg"]
    for name in ("compose.yaml", "compose.sharded.yaml"):
        with open(os.path.join(deploy, "compose", name)) as f:
            services = yaml.safe_load(f)["services"]
        check("caddy" in services and len(services) >= 3, f"compose/{name}: services")
        # Tickets on by default: Caddy reaches the relays through HAProxy only.
        check("tickets" in services["caddy"].get("depends_on", {}),
              f"compose/{name}: Caddy does not go through the ticket check")
        for service, spec in services.items():
            check("ports" not in spec or service == "caddy",
                  f"compose/{name}: {service} publishes a port")
    check(fleet_config is not None, "kubernetes/fleet.yaml: no HAProxy ConfigMap")
    return fleet_config


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    deploy = os.path.abspath(argv[1])
    try:
        fleet_config = check_yaml(deploy)
        check_caddyfiles(deploy)
        check_compose_haproxy(deploy)
        check_fleet_haproxy(deploy, fleet_config)
    except CheckFailed as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    print("compose and Kubernetes files: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
