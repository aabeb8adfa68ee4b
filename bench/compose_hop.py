#!/usr/bin/python3
"""What the compose deployment's ticket check costs a WebSocket handshake: the
relay reached directly, through deploy/compose/haproxy.cfg with tickets off,
and with tickets on, in cleartext on loopback (Caddy's TLS in front of it is
the same in every case and left out).

Usage: bench/compose_hop.py RELAY_EXECUTABLE DEPLOY_DIR [--handshakes N] [--rounds N]
With PYTHONPATH=tests/support (the helpers shared with the tests, tests/support/relay_testing).

Each handshake takes a fresh rpc room's slot "a" (with a valid ticket when
tickets are on) and closes it; the three ways alternate for --rounds rounds
of --handshakes each, one at a time. Prints the median and 90th percentile of
the time from connecting to the relay's 101, per way.
"""
import argparse
import asyncio
import os
import statistics
import subprocess
import tempfile
import time

import websockets

from relay_testing.clients import new_room
from relay_testing.haproxy import HAPROXY
from relay_testing.processes import Processes, Relay, free_port
from relay_testing.tickets import haproxy_keys_text, mint, new_key

START_WAIT = 1.5  # seconds for HAProxy to listen


def start_front(processes, work, shipped, relay_port, key, tickets):
    port = free_port()
    text = shipped.replace("relay:8787", f"127.0.0.1:{relay_port}")
    text = text.replace("bind :8787", f"bind 127.0.0.1:{port}")
    if not tickets:
        text = text.replace("acl ticket_access always_true", "acl ticket_access always_false")
    config = os.path.join(work, f"haproxy-{port}.cfg")
    keys = os.path.join(work, "keys.cfg")
    with open(config, "w") as f:
        f.write(text)
    with open(keys, "w") as f:
        f.write(haproxy_keys_text(key, key))
    processes.start([HAPROXY, "-db", "-f", config, "-f", keys], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    return port


async def handshakes(port, key, count):
    times = []
    for _ in range(count):
        room = new_room()
        url = f"ws://127.0.0.1:{port}/v1/rpc/{room}/a"
        if key:
            url += "?ticket=" + mint(key, "rpc", room, "a", int(time.time()) + 300)
        started = time.perf_counter()
        client = await websockets.connect(url, compression=None)
        times.append(time.perf_counter() - started)
        await client.close()
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("relay")
    parser.add_argument("deploy")
    parser.add_argument("--handshakes", type=int, default=400)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with open(os.path.join(args.deploy, "compose", "haproxy.cfg")) as f:
        shipped = f.read()
    key = new_key()
    processes = Processes()
    try:
        with tempfile.TemporaryDirectory(prefix="relay-bench-") as work:
            relay = Relay(processes, os.path.abspath(args.relay))
            ways = (("direct", relay.port, None),
                    ("haproxy, tickets off",
                     start_front(processes, work, shipped, relay.port, key, False), None),
                    ("haproxy, tickets on",
                     start_front(processes, work, shipped, relay.port, key, True), key))
            time.sleep(START_WAIT)
            results = {name: [] for name, _, _ in ways}

            async def measure():
                for _ in range(args.rounds):
                    for name, port, ticket_key in ways:
                        results[name] += await handshakes(port, ticket_key, args.handshakes)

            asyncio.run(measure())
    finally:
        processes.stop_all()
    for name, times in results.items():
        times.sort()
        print(f"{name:22s} median {statistics.median(times) * 1e6:6.0f} µs   "
              f"p90 {times[int(len(times) * 0.9)] * 1e6:6.0f} µs   ({len(times)} handshakes)")


if __name__ == "__main__":
    main()
