#!/usr/bin/python3
"""The packing HAProxy file (deploy/haproxy/packing.cfg) in front of a fleet of
real relays, over TLS: a room's slots and triggers meet on one instance, a
room refused by a full instance is placed on another, an entry that outlived
its room follows the instance that takes the room again, an instance's loss
ends only its own rooms, two HAProxy nodes share the table, and under random
room arrivals at 80 % of the fleet's nominal rpc capacity fewer than 1 % of
the rooms are refused.

Usage: packing_e2e.py RELAY_EXECUTABLE DEPLOY_DIR [checks|measure|peers]
                      [--recipe packing|sharded] [--instances N] [--load L]
                      [--arrivals K] [--hold SECONDS]
With PYTHONPATH=tests/support (the shared helpers, tests/support/relay_testing).

  checks   (default) every check above, the load run with 16 instances and
           300 arrivals
  measure  only the load run, with the given recipe (sharded.cfg hashes),
           fleet size, load, arrivals and mean room lifetime; prints the
           refusals
  peers    how long an entry written by one HAProxy node takes to appear
           in the other's table (read through a stats socket the
           measurement adds), over 200 new rooms

Rooms in the load run arrive as a Poisson stream and live an exponential time
(mean --hold); both slots join through the front, must meet ("peer-ready"),
and close when the room's time is up. A handshake answered 503 is a refused
room; any other failure fails the run.
"""
import argparse
import asyncio
import os
import random
import socket
import sys
import time

from relay_testing.checks import CheckFailed, check
from relay_testing.clients import (
    STEP_LIMIT, close_all, exchange_messages, expect_closed, expect_text, join, join_status,
    new_room, owner_of, source_address)
from relay_testing.fronts import Proxy
from relay_testing.haproxy import HAPROXY, HAProxy
from relay_testing.processes import Relay, free_port
from relay_testing.triggers import check_triggers, hook_body
from relay_testing.workspace import Environment, run_in_workspace

RPC_ROOMS = 8  # per instance
PEER_DELAY = 0.1  # seconds between slot a through one node and slot b through the other
# A node that found the other one not listening yet connects again 5 s after
# it started, and the two then replace their first connection, which holds
# entries back for up to half a second: the measurements start after that.
PEER_SETTLE = 6.0
HEALTH_DOWN = 6.0  # seconds for HAProxy to mark a stopped instance down (2 s x 2, and slack)


class Fleet:
    """N relays behind one or two HAProxy nodes running a shipped file."""

    def __init__(self, env, instances, recipe="packing.cfg"):
        self.env = env
        self.relays = [Relay(env.processes, env.executable) for _ in range(instances)]
        self.recipe = recipe
        self.fronts = []

    async def add_front(self, peer_name=None, peers=None):
        work = os.path.join(self.env.work, f"front{len(self.fronts) + 1}")
        os.makedirs(work, exist_ok=True)
        front = HAProxy(self.env.processes, work, os.path.join(self.env.deploy, "haproxy",
                                                               self.recipe),
                        [relay.port for relay in self.relays], self.env.cert, self.env.key)
        # A stats socket, for the test to read the room tables through.
        front.stats_socket = os.path.join(work, "stats.sock")
        front.extra_global = f"    stats socket {front.stats_socket}\n"
        if self.recipe == "packing.cfg":
            front.peer_name = peer_name or "front1"
            front.peers = peers or [("front1", free_port())]
        front.syntax_check()
        front.started = time.monotonic()
        await front.start(self.env.tls)
        self.fronts.append(front)
        return Proxy(front, self.env.tls)

    async def owner(self, endpoint, room, slot="a"):
        """The index of the running relay that holds the room's slot."""
        running = [index for index, relay in enumerate(self.relays)
                   if relay.child.poll() is None]
        found = await owner_of([self.relays[index] for index in running], endpoint, room, slot)
        return running[found]


async def fill_directly(relay, endpoint):
    """Slot-"a" clients straight to one relay, bypassing the front, until its
    table is full: the front's own counts see none of them."""
    clients = []
    for _ in range(RPC_ROOMS + 1):
        status, client = await join_status(f"ws://127.0.0.1:{relay.port}/v1/{endpoint}/"
                                           f"{new_room()}/a")
        if status == 503:
            return clients
        check(status == 101, f"direct join: {status}")
        clients.append(client)
    raise CheckFailed("the relay took more rooms than it holds")


async def check_meeting(env):
    """Both slots and triggers of a room on one instance; a full instance's
    503 sends a new room elsewhere; a stale entry follows the room."""
    fleet = Fleet(env, 2)
    proxy = await fleet.add_front()
    clients = []
    try:
        for endpoint in ("channel", "rpc"):
            room = new_room()
            a, b = await proxy.pair(endpoint, room)
            clients += [a, b]
            await exchange_messages(a, b, f"{endpoint} room")
            check(await fleet.owner(endpoint, room, "a") == await fleet.owner(endpoint, room, "b"),
                  f"the slots of a {endpoint} room reached different instances")
        room = new_room()
        answerer = await join(proxy.ws_url("rpc", room, "a"), proxy.tls)
        clients.append(answerer)
        await check_triggers(proxy, answerer, room)

        # A room whose clients left keeps its entry (instance 0, whichever that
        # is); then instance 0 fills up behind the front's back.
        stale = new_room()
        client = await join(proxy.ws_url("rpc", stale, "a"), proxy.tls)
        first = await fleet.owner("rpc", stale)
        await close_all([client])
        await asyncio.sleep(0.2)
        clients += await fill_directly(fleet.relays[first], "rpc")
        other = 1 - first
        # The stale room's next client: its entry names the full instance,
        # which answers 503; it is placed on the other one, and its second
        # slot follows it there.
        a, b = await proxy.pair("rpc", stale)
        clients += [a, b]
        check(await fleet.owner("rpc", stale) == other, "the stale room was not moved")
        # New rooms all land on the other instance, none refused, until the
        # fleet is full: then the relay's 503 reaches the client.
        placed = 0
        while True:
            room = new_room()
            status, a = await join_status(proxy.ws_url("rpc", room, "a"), proxy.tls)
            if status != 101:
                break
            b = await join(proxy.ws_url("rpc", room, "b"), proxy.tls)
            clients += [a, b]
            await expect_text(b, "peer-ready", "a new room's slot b")
            check(await fleet.owner("rpc", room) == other,
                  f"new room {placed} not on the instance with space")
            placed += 1
            check(placed <= RPC_ROOMS, "more rooms placed than the instance holds")
        check(placed > 0 and status == 503,
              f"a new room in a full fleet: {status} after {placed}, expected the relay's 503")
        # A trigger for a room that exists nowhere gets the relay's own 503
        # (HAProxy's own would be 502).
        status, _, body = await proxy.trigger(new_room(), hook_body("nowhere"))
        check(status == 503, f"a trigger for a room that exists nowhere: {status} {body[:200]!r}")
    finally:
        await close_all(clients)
    print("PASS  meeting: slots and triggers of a room on one instance; a full "
          "instance's 503 placed new rooms on the other; a stale entry followed its room")


async def check_instance_loss(env):
    fleet = Fleet(env, 3)
    proxy = await fleet.add_front()
    clients, rooms = [], []
    try:
        for _ in range(6):  # leastconn spreads them: two per instance
            room = new_room()
            a, b = await proxy.pair("rpc", room)
            clients += [a, b]
            rooms.append((await fleet.owner("rpc", room), room, a, b))
        owners = sorted(owner for owner, _, _, _ in rooms)
        check(owners == [0, 0, 1, 1, 2, 2], f"rooms were not spread by load: {owners}")
        stopped = 0
        fleet.relays[stopped].stop()
        for owner, room, a, b in rooms:
            if owner == stopped:
                await expect_closed(a, "slot a on the stopped instance")
                await expect_closed(b, "slot b on the stopped instance")
            else:
                await exchange_messages(a, b, "a room on an instance still running")
        # Once HAProxy has marked it down, the lost rooms' clients are placed anew.
        await asyncio.sleep(HEALTH_DOWN)
        for owner, room, _, _ in rooms:
            if owner == stopped:
                a, b = await proxy.pair("rpc", room)
                clients += [a, b]
                await exchange_messages(a, b, "a lost room, placed anew")
                check(await fleet.owner("rpc", room) != stopped, "placed on the stopped instance")
    finally:
        await close_all(clients)
    print("PASS  instance loss: only its rooms ended; their clients were placed anew")


async def check_peers(env):
    """Two HAProxy nodes share the room table: slot a through one, slot b
    through the other. Measures how long after the first node answered the
    entry is in the second one's table."""
    fleet = Fleet(env, 4)
    names = [("front1", free_port()), ("front2", free_port())]
    node1 = await fleet.add_front("front1", names)
    node2 = await fleet.add_front("front2", names)
    clients = []
    try:
        # Load the fleet unevenly through node 1 so that node 2's own choice
        # (it sees no connections) would differ from the entry's.
        for _ in range(3):
            a, b = await node1.pair("rpc", new_room())
            clients += [a, b]
        await peers_connected(node1, node2)
        met = 0
        for trial in range(10):
            room = new_room()
            a = await join(node1.ws_url("rpc", room, "a"), node1.tls, source_address(trial))
            await asyncio.sleep(PEER_DELAY)
            b = await join(node2.ws_url("rpc", room, "b"), node2.tls, source_address(trial))
            try:
                await expect_text(a, "peer-ready", f"trial {trial}, slot a through node 1")
                await expect_text(b, "peer-ready", f"trial {trial}, slot b through node 2")
                met += 1
            finally:
                await close_all([a, b])
        window = await peer_window(node1, node2)
    finally:
        await close_all(clients)
    print(f"PASS  peers: {met} rooms met across two HAProxy nodes; an entry written by one "
          f"node was used by the other {window}")


async def peers_connected(node1, node2):
    """Waits until an entry written through node 1 is in node 2's table, and
    until the nodes' second connection replaced the first (PEER_SETTLE after
    node 1 started); returns how long the first entry took."""
    started = time.monotonic()
    room = new_room()
    a = await join(node1.ws_url("rpc", room, "a"), node1.tls, source_address(200))
    try:
        while room not in show_table(node2.front.stats_socket, "vostrel_relay_rpc"):
            check(time.monotonic() - started < STEP_LIMIT, "the HAProxy nodes never connected")
            await asyncio.sleep(0.01)
    finally:
        await close_all([a])
    crossed = time.monotonic() - started
    await asyncio.sleep(max(0.0, node1.front.started + PEER_SETTLE - time.monotonic()))
    return crossed


async def peer_window(node1, node2, trials=20):
    """Slot b through node 2 at once after slot a's 101 from node 1: how often
    they met (the entry had arrived), and the delay that always worked."""
    met = 0
    for trial in range(trials):
        room = new_room()
        source = source_address(100 + trial)
        a = await join(node1.ws_url("rpc", room, "a"), node1.tls, source)
        b = await join(node2.ws_url("rpc", room, "b"), node2.tls, source)
        try:
            await asyncio.wait_for(a.recv(), 1.0)
            met += 1
        except asyncio.TimeoutError:
            pass
        finally:
            await close_all([a, b])
    return (f"in {met} of {trials} rooms whose slot b was sent the moment slot a had "
            f"its answer (about a TLS handshake later)")


def show_table(socket_path, table):
    with socket.socket(socket.AF_UNIX) as stats:
        stats.connect(socket_path)
        stats.sendall(f"show table {table}\n".encode())
        out = b""
        while chunk := stats.recv(65536):
            out += chunk
    return out.decode()


async def peer_delays(env, samples=200):
    """Slot a through node 1; from its answer on, node 2's table is read until
    the room's entry is there."""
    fleet = Fleet(env, 4)
    names = [("front1", free_port()), ("front2", free_port())]
    node1 = await fleet.add_front("front1", names)
    node2 = await fleet.add_front("front2", names)
    first = await peers_connected(node1, node2)
    delays = []
    for sample in range(samples):
        room = new_room()
        a = await join(node1.ws_url("rpc", room, "a"), node1.tls, source_address(sample))
        answered = time.monotonic()
        while room not in show_table(node2.front.stats_socket, "vostrel_relay_rpc"):
            check(time.monotonic() - answered < STEP_LIMIT, "an entry never reached node 2")
        delays.append((time.monotonic() - answered) * 1000)
        await close_all([a])
    delays.sort()
    print(f"peers: the first entry crossed {first:.2f} s after both nodes ran; an entry "
          f"reached the other node after {delays[len(delays) // 2]:.2f} ms (median of {samples}), "
          f"{delays[int(0.9 * samples)]:.2f} ms (90th percentile), {delays[-1]:.2f} ms "
          f"(slowest)")


async def load_run(env, recipe, instances, load, arrivals, hold, seed=1):
    """Random room arrivals at `load` of the fleet's rpc capacity, after a
    warm-up of 2 mean lifetimes that fills the fleet: (refused, counted)."""
    fleet = Fleet(env, instances, recipe)
    proxy = await fleet.add_front()
    rng = random.Random(seed)
    rate = load * instances * RPC_ROOMS / hold
    warm_up = int(2 * hold * rate)
    refused, lives, tasks = 0, [], []

    async def room_life(number, lifetime):
        nonlocal refused
        room = new_room()
        source = source_address(number)
        status, a = await join_status(proxy.ws_url("rpc", room, "a"), proxy.tls, source)
        if status == 503:
            refused += number >= warm_up
            return
        check(status == 101, f"slot a: {status}")
        born = time.monotonic()
        b = await join(proxy.ws_url("rpc", room, "b"), proxy.tls, source)
        try:
            await expect_text(a, "peer-ready", "slot a")
            await expect_text(b, "peer-ready", "slot b")
            await asyncio.sleep(max(0.0, lifetime - (time.monotonic() - born)))
        finally:
            await close_all([a, b])
            lives.append((born, time.monotonic()))

    started = time.monotonic()
    due = started
    counted_from = None
    for number in range(warm_up + arrivals):
        due += rng.expovariate(rate)
        await asyncio.sleep(max(0.0, due - time.monotonic()))
        if number == warm_up:
            counted_from = time.monotonic()
        tasks.append(asyncio.ensure_future(room_life(number, rng.expovariate(1.0 / hold))))
    counted_to = time.monotonic()
    results = await asyncio.gather(*tasks, return_exceptions=True)
    failures = [r for r in results if isinstance(r, BaseException)]
    check(not failures, f"{len(failures)} rooms failed otherwise than by 503: {failures[:3]}")
    # The load the fleet really carried while arrivals were counted.
    held = sum(max(0.0, min(end, counted_to) - max(born, counted_from)) for born, end in lives)
    carried = held / (counted_to - counted_from) / (instances * RPC_ROOMS)
    print(f"{recipe}: {instances} instances, {arrivals} rooms offered at {load:.0%} of "
          f"{instances * RPC_ROOMS} rpc rooms (mean life {hold} s, after {warm_up} to warm "
          f"up; carried {carried:.0%}) in {counted_to - counted_from:.0f} s: {refused} refused "
          f"({refused / arrivals:.2%})")
    return refused, arrivals


async def run_checks(env):
    await check_meeting(env)
    await check_instance_loss(env)
    await check_peers(env)
    refused, arrivals = await load_run(env, "packing.cfg", 16, 0.8, 300, 3.0)
    check(refused < 0.01 * arrivals, f"{refused} of {arrivals} rooms refused at 80 % load")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("relay")
    parser.add_argument("deploy")
    parser.add_argument("mode", nargs="?", default="checks",
                        choices=("checks", "measure", "peers"))
    parser.add_argument("--recipe", default="packing", choices=("packing", "sharded"))
    parser.add_argument("--instances", type=int, default=16)
    parser.add_argument("--load", type=float, default=0.8)
    parser.add_argument("--arrivals", type=int, default=300)
    parser.add_argument("--hold", type=float, default=3.0)
    args = parser.parse_args()

    async def scenario(work, processes):
        env = Environment(os.path.abspath(args.relay), os.path.abspath(args.deploy), work,
                          processes)
        if args.mode == "checks":
            await run_checks(env)
        elif args.mode == "peers":
            await peer_delays(env)
        else:
            await load_run(env, f"{args.recipe}.cfg", args.instances, args.load, args.arrivals,
                           args.hold)

    return run_in_workspace("", scenario, [HAPROXY], limit=600)


if __name__ == "__main__":
    sys.exit(main())
