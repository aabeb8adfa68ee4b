#!/usr/bin/python3
"""What checking an access ticket costs each front: requests per second through
the shipped nginx and HAProxy files with tickets on and off, in one run, in
front of one real relay, over TLS on loopback.

Usage: bench/ticket_cost.py RELAY_EXECUTABLE DEPLOY_DIR [--seconds N] [--rounds N]
                            [--connections N]

Every request is a GET of a room's slot path with a valid ticket in its query
(the same bytes with tickets on and off); the front checks the ticket (on) or
not (off), strips it and hands the request to the relay, which answers 400
(no WebSocket handshake: no room is taken). h2load (nghttp2-client) sends
them over HTTP/1.1 keep-alive connections. The on and off fronts alternate
for --rounds rounds of --seconds each; the table gives the median per front
and mode.
"""
import argparse
import asyncio
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "deploy"))
from e2e_support import Environment, Relay, check, new_room, run_in_workspace  # noqa: E402
from front_haproxy import HAProxy  # noqa: E402
from front_nginx import Nginx  # noqa: E402
from tickets_e2e import mint, new_key  # noqa: E402

H2LOAD = "/usr/bin/h2load"
FRONTS = {"nginx": (Nginx, "nginx/relay.conf"), "haproxy": (HAProxy, "haproxy/haproxy.cfg")}
RATE = re.compile(r"finished in [\d.]+m?s, ([\d.]+) req/s")
STATUS = re.compile(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx")


def measure(url, seconds, connections):
    result = subprocess.run([H2LOAD, "--h1", "-c", str(connections), "-D", str(seconds),
                             "--warm-up-time=1", url], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=seconds + 60)
    rate, codes = RATE.search(result.stdout), STATUS.search(result.stdout)
    check(rate and codes, f"h2load: {result.stdout[-500:]} {result.stderr[-500:]}")
    twos, threes, fours, fives = (int(n) for n in codes.groups())
    check(fours > 0 and twos == threes == fives == 0,
          f"expected the relay's 400 for every request: {codes.group(0)}")
    return float(rate.group(1))


async def run(env, seconds, rounds, connections):
    relay = Relay(env.processes, env.executable)
    key = new_key()
    room = new_room()
    ticket = mint(key, "rpc", room, "a", 2_000_000_000)
    fronts = {}
    for name, (kind, shipped) in FRONTS.items():
        for mode in ("on", "off"):
            work = os.path.join(env.work, f"{name}-{mode}")
            os.makedirs(work)
            front = kind(env.processes, work, os.path.join(env.deploy, shipped), [relay.port],
                         env.cert, env.key)
            if mode == "on":
                front.ticket_keys = (key, key)
            await front.start(env.tls)
            fronts[(name, mode)] = front
    rates = {case: [] for case in fronts}
    for _ in range(rounds):
        for (name, mode), front in fronts.items():
            url = f"https://127.0.0.1:{front.port}/v1/rpc/{room}/a?ticket={ticket}"
            rates[(name, mode)].append(measure(url, seconds, connections))
    print(f"| front | tickets off, req/s | tickets on, req/s | cost |")
    print("|---|---|---|---|")
    for name in FRONTS:
        off = statistics.median(rates[(name, "off")])
        on = statistics.median(rates[(name, "on")])
        print(f"| {name} | {off:,.0f} | {on:,.0f} | {100 * (off - on) / off:.1f} % "
              f"({1e6 / on - 1e6 / off:.1f} µs a request) |")
    print(f"(median of {rounds} rounds of {seconds} s, {connections} connections; every "
          f"round: " + ", ".join(f"{name} {mode} {[round(r) for r in rs]}"
                                 for (name, mode), rs in rates.items()) + ")")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("relay")
    parser.add_argument("deploy")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=8)
    args = parser.parse_args()

    async def scenario(work, processes):
        await run(Environment(os.path.abspath(args.relay), os.path.abspath(args.deploy), work,
                              processes), args.seconds, args.rounds, args.connections)

    limit = 60 + 4 * args.rounds * (args.seconds + 10)
    return run_in_workspace("ticket cost", scenario, [H2LOAD], limit=limit)


if __name__ == "__main__":
    sys.exit(main())
