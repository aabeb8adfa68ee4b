#!/usr/bin/python3
"""What checking an access ticket costs each front: requests per second through
the shipped nginx and HAProxy files with tickets on and off, in one run, in
front of one real relay, over TLS on loopback.

Usage: bench/ticket_cost.py RELAY_EXECUTABLE DEPLOY_DIR [--requests N] [--rounds N]
                            [--connections N]
With PYTHONPATH=tests/support (the helpers shared with the tests, tests/support/relay_testing).

Every request is a GET of a room's slot path with a valid ticket in its query
(the same bytes with tickets on and off); the front checks the ticket (on) or
not (off), strips it and hands the request to the relay, which answers 400
(no WebSocket handshake: no room is taken). h2load (nghttp2-client) sends
them over HTTP/1.1 keep-alive connections. The on and off fronts alternate
for --rounds rounds of --requests each; the table gives the median per front
and mode.

A second table shows the check alone, without the relay's part: through the
front with tickets on, a request whose ticket has a forged MAC (the whole
check, every HMAC, then the front's own 403) against a path the front
answers 404 itself without a check.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

from relay_testing.checks import check
from relay_testing.clients import new_room
from relay_testing.haproxy import HAProxy
from relay_testing.nginx import Nginx
from relay_testing.processes import Relay
from relay_testing.tickets import mint, new_key
from relay_testing.workspace import Environment, run_in_workspace

H2LOAD = "/usr/bin/h2load"
H2LOAD_LIMIT = 120  # seconds for one measurement
FRONTS = {"nginx": (Nginx, "nginx/relay.conf"), "haproxy": (HAProxy, "haproxy/haproxy.cfg")}
RATE = re.compile(r"finished in [\d.]+m?s, ([\d.]+) req/s")
STATUS = re.compile(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx")


def measure(url, requests, connections):
    result = subprocess.run([H2LOAD, "--h1", "-c", str(connections), "-n", str(requests), url],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=H2LOAD_LIMIT)
    rate, codes = RATE.search(result.stdout), STATUS.search(result.stdout)
    check(rate and codes, f"h2load: {result.stdout[-500:]} {result.stderr[-500:]}")
    twos, threes, fours, fives = (int(n) for n in codes.groups())
    check(fours > 0 and twos == threes == fives == 0,
          f"expected the relay's 400 for every request: {codes.group(0)}")
    return float(rate.group(1))


async def run(env, requests, rounds, connections):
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
    forged = ticket[:-1] + ("A" if ticket[-1] != "A" else "B")
    paths = {"off": f"/v1/rpc/{room}/a?ticket={ticket}", "on": f"/v1/rpc/{room}/a?ticket={ticket}",
             "forged": f"/v1/rpc/{room}/a?ticket={forged}", "404": f"/v1/none?ticket={ticket}"}
    rates = {(name, mode): [] for name in FRONTS for mode in paths}
    for _ in range(rounds):
        for (name, mode) in rates:
            front = fronts[(name, "off" if mode == "off" else "on")]
            url = f"https://127.0.0.1:{front.port}{paths[mode]}"
            rates[(name, mode)].append(measure(url, requests, connections))
    cost_table(rates, "off", "tickets off, req/s", "on", "tickets on, req/s")
    print()
    cost_table(rates, "404", "own 404, no check, req/s",
               "forged", "forged ticket, whole check and 403, req/s")
    print(f"(median of {rounds} rounds of {requests} requests, {connections} connections; every "
          f"round: " + ", ".join(f"{name} {mode} {[round(r) for r in rs]}"
                                 for (name, mode), rs in rates.items()) + ")")


def cost_table(rates, plain_mode, plain_title, checked_mode, checked_title):
    """A table of each front's median rates without and with the check, and its cost."""
    print(f"| front | {plain_title} | {checked_title} | cost |")
    print("|---|---|---|---|")
    for name in FRONTS:
        plain = statistics.median(rates[(name, plain_mode)])
        checked = statistics.median(rates[(name, checked_mode)])
        print(f"| {name} | {plain:,.0f} | {checked:,.0f} | {100 * (plain - checked) / plain:.1f} % "
              f"({1e6 / checked - 1e6 / plain:.1f} µs a request) |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("relay")
    parser.add_argument("deploy")
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=8)
    args = parser.parse_args()

    async def scenario(work, processes):
        await run(Environment(os.path.abspath(args.relay), os.path.abspath(args.deploy), work,
                              processes), args.requests, args.rounds, args.connections)

    limit = 60 + 4 * args.rounds * H2LOAD_LIMIT
    return run_in_workspace("ticket cost", scenario, [H2LOAD], limit=limit)


if __name__ == "__main__":
    sys.exit(main())
