#!/usr/bin/python3
"""The ordinary faults of a fleet's life, drilled on the shipped packing file
(deploy/haproxy/packing.cfg, access tickets on) in front of real relays, with
pairs of clients/js clients (reconnect on) each sending a numbered message
every 200-500 ms both ways.

Usage: fleet_drills.py RELAY_EXECUTABLE DEPLOY_DIR [--instances N] [--pairs N]

Drills, in turn, on one fleet and one set of clients:
  kill one     an instance killed (SIGKILL); once its rooms are paired
               again elsewhere, it is started again
  kill two     two instances killed at once; the same
  drain        one instance drained with deploy/haproxy/roll_fleet.py
  roll         every instance drained, restarted and readied in turn
  reload       HAProxy reloaded with a rotated key; the previous process is
               stopped by hard-stop-after (shortened here to 2 s)
  restart      HAProxy stopped and started again (its tables empty)
After each one, every pair must be paired again within REPAIR_LIMIT (no room
split over two instances: a split room never pairs), and no client may have
given up. At the end every message sent has arrived, in order, once. Prints
the drill table (outage per pair: from a side's connection ending to both
sides paired again) and exits 0 when every check passed.
"""
import argparse
import asyncio
import json
import os
import signal
import sys
import time

from relay_testing.checks import SKIPPED, CheckFailed, Skip, check
from relay_testing.clients import new_room
from relay_testing.clients_js import install_node_modules
from relay_testing.fronts import substitute
from relay_testing.haproxy import HAPROXY, HAProxy, load_roll_fleet
from relay_testing.processes import Relay, free_port
from relay_testing.tickets import mint, new_key
from relay_testing.workspace import Environment, run_in_workspace

roll_fleet = load_roll_fleet()  # deploy/haproxy/roll_fleet.py, drilled here
NODE = "node"
CLIENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drill_clients.mjs")
JOIN_LIMIT = 60  # seconds for every pair to be paired at the start
REPAIR_LIMIT = 20.0  # seconds for every pair to be paired again after a fault
QUIET = 1.5  # seconds of traffic between drills
SETTLE = 0.5  # seconds after a fault before its pairs are counted
TICKET_LIFETIME = 900
HARD_STOP_AFTER = "2s"


class Clients:
    """drill_clients.mjs, spoken to over its standard input and output."""

    async def start(self, env, front, pairs):
        config = {"base": f"wss://127.0.0.1:{front.port}", "pairs": pairs}
        self.child = await asyncio.create_subprocess_exec(
            NODE, CLIENTS, json.dumps(config), stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, env=dict(os.environ, NODE_EXTRA_CA_CERTS=env.cert))
        try:
            first = await self.line(JOIN_LIMIT)
        except asyncio.TimeoutError:
            raise CheckFailed(f"the pairs, both slots joining at once, were not all paired "
                              f"within {JOIN_LIMIT} s (rooms split?)") from None
        check(first.get("started"), f"the clients did not pair: {first}")

    async def line(self, limit=30):
        raw = await asyncio.wait_for(self.child.stdout.readline(), limit)
        check(raw, "the clients' process ended")
        return json.loads(raw)

    async def ask(self, command, limit=30):
        self.child.stdin.write(command.encode() + b"\n")
        await self.child.stdin.drain()
        return await self.line(limit)

    async def stop(self):
        if self.child.returncode is None:
            self.child.kill()
        await self.child.wait()


def pairs_of(sides):
    pairs = {}
    for side in sides:
        pairs.setdefault((side["endpoint"], side["room"]), []).append(side)
    return pairs


async def until_paired_again(clients, since):
    """Waits until both sides of every pair whose connection ended since
    `since` (Unix ms) have been paired again; returns each such pair's
    outage in ms."""
    deadline = time.monotonic() + REPAIR_LIMIT
    settled = time.monotonic() + SETTLE
    while True:
        report = await clients.ask("status")
        given_up = [f"{s['endpoint']} {s['room']} {s['slot']}: {s['gaveUp']}"
                    for s in report["sides"] if s["gaveUp"]]
        check(not given_up, f"clients gave up: {given_up}")
        outages, waiting = [], []
        for key, sides in pairs_of(report["sides"]).items():
            ended = sorted(when for s in sides for when, _ in s["endings"] if when >= since)
            if not ended:
                continue
            # Each cut's outage: until both sides were paired after it. A pair
            # moved twice (a roll) was cut twice; its worst cut counts.
            worst = 0
            for cut in ended:
                paired = [min((when for when in s["pairings"] if when >= cut), default=None)
                          for s in sides]
                if None in paired:
                    waiting.append(key)
                    break
                worst = max(worst, max(paired) - cut)
            else:
                outages.append(worst)
        # Every pair the fault cut has seen its connection end well before
        # SETTLE has passed (a closed connection is noticed in milliseconds).
        if outages and not waiting and time.monotonic() > settled:
            return outages
        check(time.monotonic() < deadline,
              f"{len(waiting)} pairs not paired again {REPAIR_LIMIT:.0f} s after the fault "
              f"(split or stuck): {waiting[:4]}" if waiting else "the fault cut no pair")
        await asyncio.sleep(0.25)


class Drills:
    def __init__(self, env, instances, pair_count):
        self.env = env
        self.relays = [Relay(env.processes, env.executable) for _ in range(instances)]
        self.pair_count = pair_count
        self.rows = []

    async def start(self):
        self.key = new_key()
        self.keys = (self.key, self.key)
        self.front = await self.new_front("front")
        expiry = int(time.time()) + TICKET_LIFETIME
        pairs = []
        for index in range(self.pair_count):
            endpoint = "channel" if index % 3 == 2 else "rpc"
            room = new_room()
            pairs.append({"endpoint": endpoint, "room": room, "tickets": {
                slot: mint(self.key, endpoint, room, slot, expiry) for slot in ("a", "b")}})
        self.clients = Clients()
        await self.clients.start(self.env, self.front, pairs)
        await asyncio.sleep(QUIET)

    async def new_front(self, name, port=None):
        work = os.path.join(self.env.work, name)
        os.makedirs(work, exist_ok=True)
        front = HAProxy(self.env.processes, work,
                        os.path.join(self.env.deploy, "haproxy", "packing.cfg"),
                        [relay.port for relay in self.relays], self.env.cert, self.env.key)
        # Every client here comes from 127.0.0.1: the limit per client
        # address would count them all as one household.
        front.shipped = substitute(front.shipped, r"sc0_conn_cur\(per_address\) gt \d+",
                                   "sc0_conn_cur(per_address) gt 10000", 1, "per-address limit")
        front.peer_name, front.peers = "front1", [("front1", self.peer_port)]
        front.ticket_keys = self.keys
        front.hard_stop_after = HARD_STOP_AFTER
        front.syntax_check()
        await front.start(self.env.tls, port)
        return front

    def api(self):
        return roll_fleet.Runtime(self.front.admin_socket())

    async def drill(self, name, fault, after=None):
        since = int(time.time() * 1000)
        started = time.monotonic()
        done = await fault()
        try:
            outages = await until_paired_again(self.clients, since)
        except CheckFailed as failure:
            raise CheckFailed(f"{name}: {failure}") from None
        outages.sort()
        self.rows.append((name, len(outages), time.monotonic() - started,
                          outages[len(outages) // 2], outages[-1]))
        if after:
            await after(done)
        await asyncio.sleep(QUIET)

    def busiest(self, count):
        """The `count` relays that hold the most connections, per the front."""
        api = self.api()
        per_server = roll_fleet.sessions_per_server(api)
        held = {}
        for server in roll_fleet.servers(api):
            if server.backend in roll_fleet.ROOM_BACKENDS:
                held[server.instance] = (held.get(server.instance, 0)
                                         + per_server.get((server.backend, server.name), 0))
        ranked = sorted(self.relays, key=lambda relay: -held.get(f"127.0.0.1:{relay.port}", 0))
        return ranked[:count]

    async def kill(self, count):
        victims = self.busiest(count)
        for relay in victims:
            os.kill(relay.child.pid, signal.SIGKILL)
        for relay in victims:
            relay.child.wait()
        return victims

    async def restarted(self, victims):
        """The killed instances back, and taken up by the health checks."""
        for relay in victims:
            relay.start(True)
        wanted = {f"127.0.0.1:{relay.port}" for relay in victims}
        deadline = time.monotonic() + REPAIR_LIMIT
        while any(server.instance in wanted and server.op_state != roll_fleet.RUNNING
                  for server in roll_fleet.servers(self.api())):
            check(time.monotonic() < deadline, "the killed instances were not taken back")
            await asyncio.sleep(0.25)

    async def run(self):
        self.peer_port = free_port()
        await self.start()


        async def drain():
            relay = self.busiest(1)[0]
            await asyncio.to_thread(roll_fleet.drain, self.api(), f"127.0.0.1:{relay.port}", 0)
            await asyncio.to_thread(roll_fleet.ready, self.api(), f"127.0.0.1:{relay.port}")

        async def roll():
            by_port = {str(relay.port): relay for relay in self.relays}

            def restart(server, _):
                relay = by_port[server.port]
                relay.stop()
                relay.start(True)

            await asyncio.to_thread(roll_fleet.roll, self.api(), restart, 0, 30)

        async def reload():
            # The clients' tickets are under the previous key from now on.
            self.keys = (new_key(), self.key)
            self.front.ticket_keys = self.keys
            await asyncio.to_thread(self.front.reload)
            # The previous process closes what it still holds after
            # hard-stop-after.
            await asyncio.sleep(float(HARD_STOP_AFTER.rstrip("s")) + 0.5)

        async def restart():
            port = self.front.port
            self.front.stop()
            self.front = await self.new_front("front-again", port)

        await self.drill("kill one", lambda: self.kill(1), self.restarted)
        await self.drill("kill two", lambda: self.kill(2), self.restarted)
        for name, fault in (("drain", drain), ("roll", roll), ("reload", reload),
                            ("restart", restart)):
            await self.drill(name, fault)
        final = await self.clients.ask("stop", 60)
        check_messages(final["sides"])
        print("| drill | pairs cut | all paired again after, s | outage p50, ms | outage max, ms |")
        print("|---|---|---|---|---|")
        for name, cut, took, p50, most in self.rows:
            print(f"| {name} | {cut} of {self.pair_count} | {took:.1f} | {p50} | {most} |")
        total = sum(s["received"] for s in final["sides"])
        print(f"fleet drills: {total} messages, none lost, repeated or out of order; "
              "no room split; no client gave up")


def check_messages(sides):
    problems = []
    for key, (a, b) in pairs_of(sides).items():
        for sender, receiver in ((a, b), (b, a)):
            if receiver["errors"] or sender["gaveUp"]:
                problems.append(f"{key} {receiver['slot']}: {receiver['errors'][:2]} "
                                f"{sender['gaveUp'] or ''}")
            elif sender["acknowledged"] != sender["sent"] or receiver["received"] != sender["sent"]:
                problems.append(f"{key} {sender['slot']}->{receiver['slot']}: sent "
                                f"{sender['sent']}, acknowledged {sender['acknowledged']}, "
                                f"received {receiver['received']}")
    check(not problems, f"messages lost, repeated or out of order: {problems[:4]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("relay")
    parser.add_argument("deploy")
    parser.add_argument("--instances", type=int, default=6)
    parser.add_argument("--pairs", type=int, default=18)
    args = parser.parse_args()
    try:
        install_node_modules()
    except Skip as reason:
        print(f"SKIP: {reason}", file=sys.stderr)
        return SKIPPED

    async def scenario(work, processes):
        env = Environment(os.path.abspath(args.relay), os.path.abspath(args.deploy), work,
                          processes)
        drills = Drills(env, args.instances, args.pairs)
        try:
            await drills.run()
        finally:
            if hasattr(drills, "clients"):
                await drills.clients.stop()

    return run_in_workspace("fleet drills", scenario, [HAPROXY], limit=600)


if __name__ == "__main__":
    sys.exit(main())
