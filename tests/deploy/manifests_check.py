#!/usr/bin/python3
"""The container deployments' copies of the shipped front files, checked
against the originals and by the fronts themselves (no network, no cluster).

Usage: manifests_check.py DEPLOY_DIR

- deploy/compose/Caddyfile and Caddyfile.sharded are deploy/caddy's files
  with only the site address and the upstreams changed (and a header), and
  Debian's Caddy adapts them;
- deploy/compose/haproxy.cfg and haproxy.sharded.cfg (the ticket check
  between Caddy and the relays), and the HAProxy of
  deploy/kubernetes/ingress.yaml (between ingress-nginx and the one relay),
  have deploy/haproxy/haproxy.cfg's route shapes and ticket rules, every line
  in the same order with nothing between them, tickets on, no log line, and
  Debian's HAProxy accepts them with a keys file;
- only the ticket check reaches the relays: a NetworkPolicy for the relays
  of ingress.yaml and of fleet.yaml lets only their HAProxy in, and the
  compose relays sit on an internal network that only HAProxy joins;
- the HAProxy configuration in deploy/kubernetes/fleet.yaml has every rule of
  deploy/haproxy/packing.cfg in the same order (only the peers, the bind line
  and the server lines differ), and Debian's HAProxy accepts it (`haproxy
  -c`, the cluster's DNS names resolved at run time only);
- HAProxy's metrics listener answers the exporter alone: on loopback in
  packing.cfg, on the pod's port 8405 in fleet.yaml, which the Deployment
  names, the LoadBalancer Service does not publish and a NetworkPolicy opens
  to the monitoring namespace alone;
- packing.cfg passes `haproxy -dW -c` under its peer's name and fails it
  under another (a misnamed local peer is only a warning without -dW);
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

from relay_testing.checks import CheckFailed, check
from relay_testing.haproxy import section
from relay_testing.tickets import haproxy_keys_text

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
    """The ticket block of a HAProxy file: from the routes' exact shapes
    (before the switch) to its last rule."""
    lines = rules(text)
    check(sum("acl ticket_access" in line for line in lines) == 1,
          "a HAProxy file without one ticket switch")
    first = [index for index, line in enumerate(lines) if "acl trigger_route" in line]
    check(len(first) == 1, "a HAProxy file without the trigger route's shape")
    last = max(index for index, line in enumerate(lines) if "ticket_access" in line)
    return lines[first[0]:last + 1]


def write_ticket_keys(path):
    """A keys file as deploy/README.md writes one (any key will do for -c)."""
    key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
    with open(path, "w") as f:
        f.write(haproxy_keys_text(key, key))


def check_compose_haproxy(deploy, ingress_config):
    shipped = ticket_rules(read(os.path.join(deploy, "haproxy", "haproxy.cfg")))
    check("acl ticket_access always_true" in [line.strip() for line in shipped],
          "haproxy/haproxy.cfg: tickets are not on")
    with tempfile.TemporaryDirectory(prefix="relay-manifests-") as work:
        keys = os.path.join(work, "tickets.cfg")
        write_ticket_keys(keys)
        ingress_path = os.path.join(work, "ingress-haproxy.cfg")
        with open(ingress_path, "w") as f:
            f.write(ingress_config)
        for name, path in (("compose/haproxy.cfg", os.path.join(deploy, "compose", "haproxy.cfg")),
                           ("compose/haproxy.sharded.cfg",
                            os.path.join(deploy, "compose", "haproxy.sharded.cfg")),
                           ("kubernetes/ingress.yaml's HAProxy", ingress_path)):
            text = read(path)
            check(ticket_rules(text) == shipped,
                  f"{name}: its ticket rules are not haproxy/haproxy.cfg's")
            check(not any(re.match(r"\s*log\b", line) for line in rules(text)),
                  f"{name}: a log line")
            # The relays' names resolve in the compose network or the
            # cluster only (init-addr none): -c passes without them.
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


METRICS_PORT = 8405
METRICS_RULES = ["http-request use-service prometheus-exporter if { path /metrics }",
                 "http-request deny deny_status 404"]


def check_fleet_metrics(deploy, documents, config):
    """The exporter's frontend: loopback on a host, the pod's own port in the
    cluster, reached by Prometheus's namespace only, never through the
    LoadBalancer."""
    header = "frontend vostrel_relay_metrics"
    packing = section(read(os.path.join(deploy, "haproxy", "packing.cfg")), header)
    check(packing == [f"bind 127.0.0.1:{METRICS_PORT}"] + METRICS_RULES,
          f"haproxy/packing.cfg: the metrics frontend is {packing}")
    fleet = section(config, header)
    check(fleet == [f"bind :{METRICS_PORT}"] + METRICS_RULES,
          f"kubernetes/fleet.yaml: the metrics frontend is {fleet}")
    haproxy = [document for document in documents if document["kind"] == "Deployment"
               and document["metadata"]["name"] == "vostrel-relay-haproxy"]
    check(len(haproxy) == 1, "kubernetes/fleet.yaml: no HAProxy Deployment")
    ports = [port for container in desired(desired(haproxy[0])["template"])["containers"]
             for port in container.get("ports", [])]
    check({"name": "metrics", "containerPort": METRICS_PORT} in ports,
          f"kubernetes/fleet.yaml: HAProxy's container does not name its metrics port: {ports}")
    for document in documents:
        if document["kind"] == "Service":
            for port in desired(document).get("ports", []):
                check(port.get("targetPort") not in ("metrics", METRICS_PORT)
                      and port.get("port") != METRICS_PORT,
                      f"kubernetes/fleet.yaml: Service {document['metadata']['name']} "
                      "publishes the metrics port")
    policies = [document for document in documents if document["kind"] == "NetworkPolicy"
                and desired(document)["podSelector"]["matchLabels"]
                == {"app.kubernetes.io/name": "vostrel-relay-haproxy"}]
    check(len(policies) == 1, "kubernetes/fleet.yaml: no NetworkPolicy for HAProxy")
    for rule in desired(policies[0])["ingress"]:
        if {"port": METRICS_PORT} in rule.get("ports", []) or not rule.get("ports"):
            check(rule.get("from") and all("namespaceSelector" in source for source in rule["from"]),
                  "kubernetes/fleet.yaml: HAProxy's metrics port is open to every pod")


def desired(item):
    """A Kubernetes object's (or pod template's) desired state: its one member
    besides its type, name and reported status."""
    members = [value for key, value in item.items()
               if key not in ("apiVersion", "kind", "metadata", "status")]
    check(len(members) == 1, f"a Kubernetes item with members {sorted(item)}")
    return members[0]


def check_network_policy(name, documents, relays, front):
    """Only the front's pods may connect to the relays' pods."""
    policies = [document for document in documents if document["kind"] == "NetworkPolicy"
                and desired(document)["podSelector"]["matchLabels"]
                == {"app.kubernetes.io/name": relays}]
    check(len(policies) == 1, f"kubernetes/{name}: no NetworkPolicy for {relays}")
    policy = desired(policies[0])
    sources = [source for rule in policy["ingress"] for source in rule["from"]]
    check(policy["policyTypes"] == ["Ingress"] and sources == [
        {"podSelector": {"matchLabels": {"app.kubernetes.io/name": front}}}],
        f"kubernetes/{name}: {relays} take connections from others than {front}")


def check_compose_networks(name, services, networks):
    """The relays share a network with the ticket check only, and it has no way out."""
    relays = [service for service in services if service.startswith("relay")]
    check(relays and all(services[relay].get("networks") == ["relays"] for relay in relays),
          f"compose/{name}: a relay on another network than relays")
    members = sorted(service for service, definition in services.items()
                     if "relays" in definition.get("networks", []))
    check(members == sorted(relays + ["tickets"]) and networks["relays"] == {"internal": True},
          f"compose/{name}: the relays' network has {members}")


def check_peer_name(deploy):
    """packing.cfg checked as deploy/README.md has it checked (-dW): a local
    peer name that no `peer` line has fails, instead of a warning and a room
    table emptied at every reload."""
    text = read(os.path.join(deploy, "haproxy", "packing.cfg"))
    text = re.sub(r"^(\s*bind \S+ v4v6) ssl crt \S+ alpn \S+", r"\1", text, flags=re.M)
    with tempfile.TemporaryDirectory(prefix="relay-manifests-") as work:
        path, keys = os.path.join(work, "packing.cfg"), os.path.join(work, "tickets.cfg")
        with open(path, "w") as f:
            f.write(text)
        write_ticket_keys(keys)
        command = [HAPROXY, "-dW", "-c", "-f", path, "-f", keys]
        run(command + ["-L", "front1"])
        result = subprocess.run(command + ["-L", "front-misnamed"], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        check(result.returncode != 0, "packing.cfg with a misnamed local peer passed -dW -c")


def check_yaml(deploy):
    configs = {}
    for name in ("relay.yaml", "ingress.yaml", "fleet.yaml"):
        with open(os.path.join(deploy, "kubernetes", name)) as f:
            documents = list(yaml.safe_load_all(f))
        for document in documents:
            for field in ("apiVersion", "kind", "metadata"):
                check(field in document, f"kubernetes/{name}: a document without {field}")
            if document["kind"] == "ConfigMap":
                configs[name] = document["data"]["haproxy.cfg"]
        if name == "ingress.yaml":
            check_network_policy(name, documents, "vostrel-relay", "vostrel-relay-tickets")
            ingress = [document for document in documents if document["kind"] == "Ingress"]
            backends = {path["backend"]["service"]["name"] for document in ingress
                        for rule in desired(document)["rules"] for path in rule["http"]["paths"]}
            check(backends == {"vostrel-relay-tickets"},
                  f"kubernetes/{name}: the Ingress reaches {backends}, not the ticket check only")
        if name == "fleet.yaml":
            check_network_policy(name, documents, "vostrel-relay-fleet", "vostrel-relay-haproxy")
            check_fleet_metrics(deploy, documents, configs[name])
    for name in ("compose.yaml", "compose.sharded.yaml"):
        with open(os.path.join(deploy, "compose", name)) as f:
            compose = yaml.safe_load(f)
        services = compose["services"]
        check("caddy" in services and len(services) >= 3, f"compose/{name}: services")
        # Tickets on by default: Caddy reaches the relays through HAProxy only.
        check("tickets" in services["caddy"].get("depends_on", {}),
              f"compose/{name}: Caddy does not go through the ticket check")
        for service, definition in services.items():
            check("ports" not in definition or service == "caddy",
                  f"compose/{name}: {service} publishes a port")
        check_compose_networks(name, services, compose["networks"])
    for name in ("ingress.yaml", "fleet.yaml"):
        check(name in configs, f"kubernetes/{name}: no HAProxy ConfigMap")
    return configs


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    deploy = os.path.abspath(argv[1])
    try:
        configs = check_yaml(deploy)
        check_caddyfiles(deploy)
        check_compose_haproxy(deploy, configs["ingress.yaml"])
        check_fleet_haproxy(deploy, configs["fleet.yaml"])
        check_peer_name(deploy)
    except CheckFailed as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    print("compose and Kubernetes files: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
