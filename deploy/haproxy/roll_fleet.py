#!/usr/bin/python3
"""Drains and rolls the instances of a packing fleet (packing.cfg, or the
Kubernetes fleet's HAProxy) through HAProxy's runtime API.

Usage:
  roll_fleet.py --socket SOCKET list
  roll_fleet.py --socket SOCKET drain INSTANCE [--grace SECONDS]
  roll_fleet.py --socket SOCKET ready INSTANCE
  roll_fleet.py --socket SOCKET roll --restart COMMAND [--grace SECONDS]
                [--up-limit SECONDS] [--only INSTANCE...]

SOCKET is the runtime API's Unix socket (packing.cfg: /run/haproxy/admin.sock)
or HOST:PORT (the Kubernetes fleet's 127.0.0.1:9999 through `kubectl
port-forward`). INSTANCE is an instance's ADDRESS:PORT as HAProxy has it, or,
for servers found through DNS, its name (the pod's name in Kubernetes).

drain   The instance takes no new room (its servers in every backend are set
        to drain), then, after the grace period (default 0 s), its rooms are
        moved: their entries are removed and their connections closed, so
        their clients, reconnecting (both slots at the same moment), are
        placed together on the other instances. It ends when the instance
        holds no connection, within the grace period and a few seconds.
ready   The instance takes new rooms again.
roll    Every instance in turn (or those given with --only): drain, run
        COMMAND with {address}, {port} and {name} replaced by the instance's,
        wait until the health checks see it up (at most --up-limit, default
        60 s), set it ready. Examples:
          --restart 'systemctl restart vostrel-relay@{port}'
          --restart 'kubectl delete pod {name} --wait=false'

Prints one line per step and exits 0 once every instance is back; 1 when a
step failed (the instance is left drained, the others as they were); 2 for a
usage error. It writes nothing else: no room id leaves HAProxy.
"""
import argparse
import shlex
import socket
import subprocess
import sys
import time

ROOM_BACKENDS = ("vostrel_relay_rpc", "vostrel_relay_channel")
BACKENDS = ROOM_BACKENDS + ("vostrel_relay_any",)
EMPTY_LIMIT = 10.0  # seconds for a drained instance's connections to end once closed
POLL = 0.2
RUNNING = "2"  # srv_op_state: up
DRAIN = 0x08  # srv_admin_state: drained from the runtime API
MAINT = 0x01 | 0x20  # forced into maintenance, or its name not resolved


class Failed(Exception):
    pass


class Runtime:
    """HAProxy's runtime API: one command per connection."""

    def __init__(self, address):
        self.address = address

    def __call__(self, command):
        if self.address.startswith("/"):
            conn = socket.socket(socket.AF_UNIX)
            target = self.address
        else:
            host, _, port = self.address.rpartition(":")
            conn = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            target = (host.strip("[]"), int(port))
        with conn:
            conn.settimeout(10)
            conn.connect(target)
            conn.sendall(command.encode() + b"\n")
            out = b""
            while chunk := conn.recv(65536):
                out += chunk
        return out.decode(errors="replace")


class Server:
    def __init__(self, fields):
        self.backend, self.name = fields[1], fields[3]
        self.address, self.op_state, self.admin = fields[4], fields[5], int(fields[6])
        self.id = fields[2]
        self.fqdn, self.port = fields[17], fields[18]

    @property
    def instance(self):
        """What names the instance across backends: the pod (first label of
        its DNS name) when found through DNS, else ADDRESS:PORT."""
        if self.fqdn not in ("-", ""):
            return self.fqdn.split(".")[0]
        return f"{self.address}:{self.port}"


def servers(api):
    found = []
    for backend in BACKENDS:
        for line in api(f"show servers state {backend}").splitlines():
            fields = line.split()
            if len(fields) > 18 and not line.startswith("#") and fields[1] == backend:
                server = Server(fields)
                if not server.admin & MAINT or server.fqdn not in ("-", ""):
                    found.append(server)
    return found


def instance_servers(api, instance):
    chosen = [server for server in servers(api) if server.instance == instance]
    if not chosen:
        raise Failed(f"{instance}: no such instance in {', '.join(BACKENDS)}")
    return chosen


def sessions_per_server(api):
    """{(backend, server): connections it holds}, from one `show stat` (scur)."""
    held = {}
    for line in api("show stat").splitlines():
        fields = line.split(",")
        if len(fields) > 4 and not line.startswith("#") and fields[4].isdigit():
            held[(fields[0], fields[1])] = int(fields[4])
    return held


def sessions(api, chosen):
    """Connections the servers `chosen` hold."""
    held = sessions_per_server(api)
    return sum(held.get((server.backend, server.name), 0) for server in chosen)


def remove_entries(api, server):
    """Removes the room entries that send rooms to `server`."""
    answer = api(f"clear table {server.backend} data.server_id eq {server.id}")
    if answer.strip():
        raise Failed(f"clear table {server.backend}: {answer.strip()}")


def drain(api, instance, grace):
    chosen = instance_servers(api, instance)
    for server in chosen:
        api(f"set server {server.backend}/{server.name} state drain")
    print(f"{instance}: drained (no new room)", flush=True)
    time.sleep(grace)
    # Entries first, then connections: a client that reconnects must not
    # find its room's entry still naming this instance.
    for server in chosen:
        if server.backend in ROOM_BACKENDS:
            remove_entries(api, server)
    for server in chosen:
        if server.backend in ROOM_BACKENDS:
            api(f"shutdown sessions server {server.backend}/{server.name}")
    deadline = time.monotonic() + EMPTY_LIMIT
    while (held := sessions(api, chosen)) > 0:
        if time.monotonic() > deadline:
            raise Failed(f"{instance}: still {held} connections {EMPTY_LIMIT:.0f} s after closing")
        time.sleep(POLL)
    print(f"{instance}: rooms moved, no connection left", flush=True)


def ready(api, instance):
    for server in instance_servers(api, instance):
        api(f"set server {server.backend}/{server.name} state ready")
    print(f"{instance}: ready", flush=True)


def wait_up(api, instance, limit):
    """Until every server of the instance is up in its health check."""
    deadline = time.monotonic() + limit
    while True:
        chosen = [server for server in servers(api) if server.instance == instance]
        if len(chosen) == len(BACKENDS) and all(s.op_state == RUNNING for s in chosen):
            return
        if time.monotonic() > deadline:
            raise Failed(f"{instance}: not up {limit:.0f} s after its restart")
        time.sleep(POLL)


def restart_command(template):
    """A restart step that runs the command TEMPLATE for a server."""
    def restart(server, instance):
        command = template.format(address=server.address, port=server.port, name=instance)
        result = subprocess.run(shlex.split(command), stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise Failed(f"{instance}: `{command}` exited with {result.returncode}")
    return restart


def roll(api, restart, grace, up_limit, only=None):
    """Drains, restarts (`restart(server, instance)`) and readies every
    instance in turn."""
    instances = sorted({server.instance for server in servers(api)})
    for instance in only or instances:
        if instance not in instances:
            raise Failed(f"{instance}: no such instance")
    for instance in only or instances:
        server = instance_servers(api, instance)[0]
        drain(api, instance, grace)
        restart(server, instance)
        # A restart that has not stopped the old process yet would pass the
        # check below at once: give the health checks a moment to see it go.
        time.sleep(1.0)
        wait_up(api, instance, up_limit)
        ready(api, instance)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("command", choices=("list", "drain", "ready", "roll"))
    parser.add_argument("instance", nargs="?")
    parser.add_argument("--grace", type=float, default=0.0)
    parser.add_argument("--restart")
    parser.add_argument("--up-limit", type=float, default=60.0)
    parser.add_argument("--only", nargs="+")
    args = parser.parse_args(argv)
    if (args.command in ("drain", "ready")) != (args.instance is not None) or (
            (args.command == "roll") != (args.restart is not None)):
        parser.error("drain and ready take an INSTANCE; roll takes --restart")
    api = Runtime(args.socket)
    try:
        if args.command == "list":
            for server in servers(api):
                state = "drain" if server.admin & DRAIN else "ready"
                up = "up" if server.op_state == RUNNING else "down"
                print(f"{server.instance} {server.backend}/{server.name} {up} {state}")
        elif args.command == "drain":
            drain(api, args.instance, args.grace)
        elif args.command == "ready":
            ready(api, args.instance)
        else:
            roll(api, restart_command(args.restart), args.grace, args.up_limit, args.only)
    except (Failed, OSError) as failure:
        print(f"roll_fleet: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
