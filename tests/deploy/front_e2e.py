#!/usr/bin/python3
"""Runs a front's shipped configurations (deploy/nginx, deploy/caddy,
deploy/haproxy) in front of real relays and talks to them the way clients
and webhooks do, over TLS.

Usage: front_e2e.py RELAY_EXECUTABLE nginx|caddy|haproxy DEPLOY_DIR single|sharded
                    [PROBE_EXECUTABLE]

  single   the front's one-relay file in front of one relay
  sharded  its sharded file in front of two relays, one of them stopped and
           restarted on the way

With PROBE_EXECUTABLE, vostrel-relay-probe also checks the deployment through
the front (TLS, the test certificate) and every one of its checks must pass;
its report is printed.

The configuration is the shipped file itself, with only the listen address,
the upstream addresses, the certificate and the log places substituted
(nginx.py, caddy.py and haproxy.py of tests/support/relay_testing say which
lines). Nothing the front writes may name a room or a relay path. Everything
runs in a temporary directory on loopback; every process started here is
stopped at the end, on failure too. Exits 0 when every check passed; the
first failed check ends the run with its reason.
"""
import asyncio
import os
import sys

from relay_testing.caddy import Caddy
from relay_testing.checks import CheckFailed, check
from relay_testing.clients import (
    STEP_LIMIT, close_all, exchange_messages, expect_closed, expect_text, https, join,
    join_status, new_room, owner_of)
from relay_testing.fronts import SHIPPED_PORTS, Proxy, check_no_request_logged, check_plain_http
from relay_testing.haproxy import HAProxy
from relay_testing.nginx import Nginx
from relay_testing.probe import check_probe
from relay_testing.processes import Relay
from relay_testing.triggers import (
    answer_trigger, check_body_limit, check_http2_trigger, check_triggers, hook_body)
from relay_testing.workspace import Environment, run_in_workspace

# Per front: its class, its directory under deploy/, its one-relay and sharded files.
FRONTS = {
    "nginx": (Nginx, "nginx", "relay.conf", "sharded.conf"),
    "caddy": (Caddy, "caddy", "Caddyfile", "Caddyfile.sharded"),
    "haproxy": (HAProxy, "haproxy", "haproxy.cfg", "sharded.cfg"),
}


def make_front(env, layout, relays):
    kind, folder, single, sharded = FRONTS[env.front]
    shipped = os.path.join(env.deploy, folder, single if layout == "single" else sharded)
    return kind(env.processes, env.work, shipped, [relay.port for relay in relays], env.cert,
                env.key)


async def run_single(env):
    relay = Relay(env.processes, env.executable)
    front = make_front(env, "single", [relay])
    front.syntax_check()
    await front.start(env.tls)
    proxy = Proxy(front, env.tls)
    rooms = {endpoint: new_room() for endpoint in ("channel", "rpc")}
    clients = []
    try:
        await check_plain_http(proxy)
        check_probe(env, front.port)
        for endpoint, room in rooms.items():
            a, b = await proxy.pair(endpoint, room)
            clients += [a, b]
            await exchange_messages(a, b, f"{endpoint} room")
            await asyncio.wait_for(await a.ping(b"probe"), STEP_LIMIT)
        trigger_room = new_room()
        rooms["trigger"] = trigger_room
        answerer = await join(proxy.ws_url("rpc", trigger_room, "a"), env.tls)
        clients.append(answerer)
        await check_triggers(proxy, answerer, trigger_room)
        await check_http2_trigger(proxy, answerer, trigger_room, env.cert)
        await check_body_limit(proxy, answerer, trigger_room)
    finally:
        await close_all(clients)
    front.stop()
    check_no_request_logged(front, rooms.values())


PER_INSTANCE_PAIRED = 3  # rpc rooms paired on each instance; one more for triggers


async def place_rooms(proxy, relays):
    """Slot "a" clients through the front until each instance holds
    1 + PER_INSTANCE_PAIRED rooms."""
    wanted = 1 + PER_INSTANCE_PAIRED
    placed = [[] for _ in relays]  # per instance: (room, client in slot a)
    for _ in range(60):
        if all(len(rooms) == wanted for rooms in placed):
            return placed
        room = new_room()
        client = await join(proxy.ws_url("rpc", room, "a"), proxy.tls)
        owner = await owner_of(relays, "rpc", room, "a")
        if len(placed[owner]) < wanted:
            placed[owner].append((room, client))
        else:
            await close_all([client])
    raise CheckFailed(f"rooms did not spread over the instances: {[len(r) for r in placed]}")


async def run_sharded(env):
    relays = [Relay(env.processes, env.executable) for _ in SHIPPED_PORTS]
    front = make_front(env, "sharded", relays)
    front.syntax_check()
    await front.start(env.tls)
    proxy = Proxy(front, env.tls)
    clients, all_rooms = [], []
    try:
        await check_plain_http(proxy)
        check_probe(env, front.port)

        # Rooms on both instances: the first of each instance answers triggers,
        # the others get their second client and relay messages both ways.
        placed = await place_rooms(proxy, relays)
        trigger_rooms, paired = [], []
        for instance, rooms in enumerate(placed):
            all_rooms += [room for room, _ in rooms]
            clients += [client for _, client in rooms]
            trigger_rooms.append(rooms[0])
            for room, a in rooms[1:]:
                b = await join(proxy.ws_url("rpc", room, "b"), proxy.tls)
                clients.append(b)
                for client, slot in ((a, "a"), (b, "b")):
                    await expect_text(client, "peer-ready", f"rpc room, slot {slot}")
                check(await owner_of(relays, "rpc", room, "b") == instance,
                      "the clients of one room reached different instances")
                paired.append((instance, room, a, b))
        for instance, room, a, b in paired:
            await exchange_messages(a, b, f"rpc room on instance {instance}")

        # A channel room is placed the same way: both clients on one instance.
        channel_room = new_room()
        all_rooms.append(channel_room)
        a, b = await proxy.pair("channel", channel_room)
        clients += [a, b]
        await exchange_messages(a, b, "channel room")
        await owner_of(relays, "channel", channel_room, "a")
        await owner_of(relays, "channel", channel_room, "b")

        # Triggers reach the instance that holds the room (elsewhere: 503).
        for room, answerer in trigger_rooms:
            await check_triggers(proxy, answerer, room)
        await check_body_limit(proxy, trigger_rooms[0][1], trigger_rooms[0][0])

        # Instance 1 stops while a trigger waits on it.
        stopped = 1
        room, answerer = trigger_rooms[stopped]
        waiting = asyncio.ensure_future(proxy.trigger(room, hook_body("pending")))
        await answer_trigger(answerer, None, "pending")
        relays[stopped].stop()
        status, _, _ = await asyncio.wait_for(waiting, STEP_LIMIT)
        check(status == 502, f"trigger pending on the stopped instance: {status}, expected 502")
        await expect_closed(answerer, "trigger client of the stopped instance")
        for instance, room, a, b in paired:
            if instance == stopped:
                await expect_closed(a, "slot a on the stopped instance")
                await expect_closed(b, "slot b on the stopped instance")
            else:
                await exchange_messages(a, b, "rpc room on the instance still running")
        room, answerer = trigger_rooms[1 - stopped]
        await check_triggers(proxy, answerer, room)

        # Its rooms fail while it is down, and none moves to the other instance,
        # not even after the front has seen it fail.
        lost = [room for instance, room, _, _ in paired if instance == stopped]
        for attempt in range(2):
            status, client = await join_status(proxy.ws_url("rpc", lost[0], "a"), proxy.tls)
            if client is not None:
                clients.append(client)
            check(status == 502, f"join {attempt} of a room of the stopped instance: {status}")
            status, _, _ = await proxy.trigger(trigger_rooms[stopped][0], hook_body("down"))
            check(status == 502, f"trigger {attempt} to the stopped instance: {status}")
        for _ in range(2):  # round robin over both: one of them is down
            status, _, body = await https(proxy.port, proxy.tls, "GET", "/health")
            check((status, body) == (200, b"ok"), f"health with one instance down: {status}")

        # Back on the same address, it takes its rooms again.
        relays[stopped] = Relay(env.processes, env.executable, relays[stopped].port)
        for room in lost:
            a, b = await proxy.pair("rpc", room)
            clients += [a, b]
            await exchange_messages(a, b, "rpc room after the restart")
            check(await owner_of(relays, "rpc", room, "a") == stopped,
                  "a room moved to another instance after the restart")
    finally:
        await close_all(clients)
    front.stop()
    check_no_request_logged(front, all_rooms)


def main(argv):
    if len(argv) not in (5, 6) or argv[2] not in FRONTS or argv[4] not in ("single", "sharded"):
        print(__doc__, file=sys.stderr)
        return 2
    executable, front, deploy, layout = argv[1:5]
    probe = os.path.abspath(argv[5]) if len(argv) == 6 else None

    async def scenario(work, processes):
        env = Environment(os.path.abspath(executable), os.path.abspath(deploy), work,
                          processes, probe)
        env.front = front
        await (run_single if layout == "single" else run_sharded)(env)

    status = run_in_workspace(f"{front} {layout}", scenario, [FRONTS[front][0].program])
    if status == 0:
        print(f"{front} {layout}: every check passed")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
