#!/usr/bin/python3
"""Room squatting: a stranger takes every empty room of a deployment by
pairing with itself in fresh rooms, so that the operator's own clients get 503.
Reports how many rooms the squatter took and how fast, then whether honest
clients (with tickets, where the front asks for them) can still take rooms.

Usage: squat.py RELAY_EXECUTABLE DEPLOY_DIR [--front none|nginx|haproxy|packing]
                [--tickets on|off] [--instances N] [--json]
       squat.py RELAY_EXECUTABLE DEPLOY_DIR --check
With PYTHONPATH=tests/support (the shared helpers, tests/support/relay_testing).

  --front none     the squatter talks to one bare relay (ws://)
  --front nginx    deploy/nginx/relay.conf in front of one relay
  --front haproxy  deploy/haproxy/haproxy.cfg in front of one relay
  --front packing  deploy/haproxy/packing.cfg in front of --instances relays
  --tickets        the front's access tickets as shipped (on) or switched off
  --check          the short form for the test suite: a bare relay is filled
                   (every room taken), and through nginx and HAProxy with
                   tickets on the squatter takes none while honest ticketed
                   clients take every room

The squatter connects from 16 loopback addresses of its own, more than the
fronts' per-address limits allow one address; with tickets on it tries no
ticket, expired tickets and valid tickets replayed from another room.
Everything runs on loopback, bounded in connections and time. Exits 0 when
every check passed (--check) or the run completed.
"""
import argparse
import json
import os
import sys
import time

from relay_testing.checks import CheckFailed, check
from relay_testing.clients import close_all, join_status, new_room
from relay_testing.haproxy import HAProxy
from relay_testing.nginx import Nginx
from relay_testing.processes import Relay, free_port
from relay_testing.tickets import later, mint, new_key
from relay_testing.workspace import Environment, run_in_workspace

ROOMS = {"channel": 4, "rpc": 8}  # per instance
SQUATTER_SOURCES = [f"127.0.9.{n}" for n in range(1, 17)]
HONEST_SOURCES = [f"127.0.10.{n}" for n in range(1, 251)]
FRONTS = {
    "nginx": (Nginx, "nginx/relay.conf"),
    "haproxy": (HAProxy, "haproxy/haproxy.cfg"),
    "packing": (HAProxy, "haproxy/packing.cfg"),
}


class Target:
    """Where the clients connect: a bare relay, or a front over TLS."""

    def __init__(self, base, tls, key=None):
        self.base, self.tls, self.key = base, tls, key

    def url(self, endpoint, room, slot, ticket=None):
        url = f"{self.base}/v1/{endpoint}/{room}/{slot}"
        return url if ticket is None else f"{url}?ticket={ticket}"


async def squat(target, instances):
    """The squatter's run: pairs with itself in fresh rooms on each endpoint
    until the deployment refuses a room (503 full, 403 no valid ticket, 429
    too many connections from one address), trying the next address after a
    429. Its connections stay open until the caller closes them."""
    started = time.monotonic()
    taken = {endpoint: 0 for endpoint in ROOMS}
    refusals = {}
    held = []
    stolen_room = new_room()  # a room whose valid ticket the squatter replays
    attempt = 0
    for endpoint, per_instance in ROOMS.items():
        source_index = 0
        refused_in_a_row = 0
        while taken[endpoint] < per_instance * instances and refused_in_a_row < 12:
            room = new_room()
            ticket = None
            if target.key:
                ticket = (None, mint(target.key, endpoint, room, "ab", int(time.time()) - 1),
                          mint(target.key, endpoint, stolen_room, "ab", later()))[attempt % 3]
            attempt += 1
            source = SQUATTER_SOURCES[source_index % len(SQUATTER_SOURCES)]
            status, a = await join_status(target.url(endpoint, room, "a", ticket), target.tls,
                                          source)
            if a is None:
                refusals[status] = refusals.get(status, 0) + 1
                refused_in_a_row += 1
                source_index += status == 429
                continue
            held.append(a)  # the room is taken from here on
            taken[endpoint] += 1
            refused_in_a_row = 0
            status, b = await join_status(target.url(endpoint, room, "b", ticket), target.tls,
                                          source)
            if b is None:
                refusals[status] = refusals.get(status, 0) + 1
                source_index += status == 429
            else:
                held.append(b)
    filled_in = time.monotonic() - started
    return {"channel_rooms": taken["channel"], "rpc_rooms": taken["rpc"],
            "connections": len(held), "seconds": round(filled_in, 3),
            "refusals": {str(status): count for status, count in sorted(refusals.items())}}, held


async def honest_rooms(target, instances):
    """Honest clients (ticketed when the front asks) pair in as many rooms as
    they can: how many of the deployment's rooms the squatter left them."""
    got = {endpoint: 0 for endpoint in ROOMS}
    held = []
    number = 0
    for endpoint, per_instance in ROOMS.items():
        for _ in range(per_instance * instances):
            room = new_room()
            ticket = mint(target.key, endpoint, room, "ab", later()) if target.key else None
            clients = []
            for slot in ("a", "b"):
                status, client = await join_status(target.url(endpoint, room, slot, ticket),
                                                   target.tls, HONEST_SOURCES[number % 250])
                number += 1
                if client is not None:
                    clients.append(client)
            held += clients
            got[endpoint] += len(clients) == 2
    return got, held


async def run_case(env, front_name, tickets, instances):
    relays = [Relay(env.processes, env.executable) for _ in range(instances)]
    front = None
    if front_name == "none":
        target = Target(f"ws://127.0.0.1:{relays[0].port}", None)
    else:
        kind, shipped = FRONTS[front_name]
        work = os.path.join(env.work, f"{front_name}-{tickets}-{time.monotonic_ns()}")
        os.makedirs(work)
        front = kind(env.processes, work, os.path.join(env.deploy, shipped),
                     [relay.port for relay in relays], env.cert, env.key)
        if front_name == "packing":
            front.peer_name, front.peers = "front1", [("front1", free_port())]
        key = new_key() if tickets == "on" else None
        if key:
            front.ticket_keys = (key, key)
        await front.start(env.tls)
        target = Target(f"wss://127.0.0.1:{front.port}", env.tls, key)
    held = []
    try:
        result, squatter = await squat(target, instances)
        held += squatter
        honest, clients = await honest_rooms(target, instances)
        held += clients
    finally:
        await close_all(held)
        if front:
            front.stop()
        for relay in relays:
            relay.stop()
    result.update({"front": front_name, "tickets": tickets if front else "none",
                   "instances": instances,
                   "rooms": {endpoint: count * instances for endpoint, count in ROOMS.items()},
                   "honest_rooms_after": honest})
    return result


def show(result, as_json):
    if as_json:
        print(json.dumps(result))
        return
    print(f"{result['front']} (tickets {result['tickets']}, {result['instances']} instance(s), "
          f"{result['rooms']['channel']} channel + {result['rooms']['rpc']} rpc rooms): "
          f"the squatter took {result['channel_rooms']} channel and {result['rpc_rooms']} rpc "
          f"rooms with {result['connections']} connections in {result['seconds']} s "
          f"(refusals {result['refusals']}); honest clients then got "
          f"{result['honest_rooms_after']['channel']} channel and "
          f"{result['honest_rooms_after']['rpc']} rpc rooms", flush=True)


async def check_all(env):
    bare = await run_case(env, "none", "off", 1)
    show(bare, False)
    check(bare["channel_rooms"] == 4 and bare["rpc_rooms"] == 8,
          "the squatter did not fill a bare relay: the relay's capacity changed?")
    for front in ("nginx", "haproxy"):
        result = await run_case(env, front, "on", 1)
        show(result, False)
        check(result["channel_rooms"] == 0 and result["rpc_rooms"] == 0
              and result["connections"] == 0 and set(result["refusals"]) == {"403"},
              f"{front} with tickets: the squatter got in")
        check(result["honest_rooms_after"] == ROOMS,
              f"{front} with tickets: honest clients got {result['honest_rooms_after']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("relay")
    parser.add_argument("deploy")
    parser.add_argument("--front", default="none", choices=("none",) + tuple(FRONTS))
    parser.add_argument("--tickets", default="on", choices=("on", "off"))
    parser.add_argument("--instances", type=int, default=1)
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.front != "packing" and args.instances != 1:
        parser.error("--instances is for --front packing")

    async def scenario(work, processes):
        env = Environment(os.path.abspath(args.relay), os.path.abspath(args.deploy), work,
                          processes)
        if args.check:
            await check_all(env)
        else:
            show(await run_case(env, args.front, args.tickets, args.instances), args.json)

    status = run_in_workspace("squat", scenario, limit=300)
    if status == 0 and args.check:
        print("squatting: a bare relay filled; with tickets, the squatter took no room")
    return status


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckFailed as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)
