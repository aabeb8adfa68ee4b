#!/usr/bin/python3
"""Pairs two independent WebSocket clients through a running relay and relays
a large binary message each way. Usage: pair_clients.py HOST:PORT ENDPOINT.
Exits 0 when everything arrived unchanged, 1 otherwise."""
import asyncio
import os
import sys

import websockets

ROOM = "P" * 43
SIZE = 8 * 1024 * 1024


async def main(address, endpoint):
    base = f"ws://{address}/v1/{endpoint}/{ROOM}"
    limits = dict(max_size=64 * 1024 * 1024, open_timeout=5)
    async with websockets.connect(f"{base}/a", **limits) as a:
        async with websockets.connect(f"{base}/b", **limits) as b:
            await exchange(a, b)


async def exchange(a, b):
    for client in (a, b):
        ready = await asyncio.wait_for(client.recv(), 5)
        assert ready == "peer-ready", ready
    to_b, to_a = os.urandom(SIZE), os.urandom(SIZE)
    await a.send(to_b)
    got = await asyncio.wait_for(b.recv(), 20)
    assert got == to_b, "a -> b payload differs"
    await b.send(to_a)
    got = await asyncio.wait_for(a.recv(), 20)
    assert got == to_a, "b -> a payload differs"
    pong = await a.ping(b"probe")
    await asyncio.wait_for(pong, 5)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
