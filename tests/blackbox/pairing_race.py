#!/usr/bin/python3
"""Pairs clients back to back through a running relay, opening slot "b" the
moment slot "a" has its answer (as two devices that reconnect together do),
and counts "peer-ready" messages beyond the one each side must hear.
Usage: pairing_race.py HOST:PORT ENDPOINT COUNT. Exits 0 when every pairing was
announced exactly once to each side, 1 otherwise."""
import asyncio
import base64
import os
import sys

import websockets


async def connect(url):
    # A slot is released a moment after its connection closes, and a new room
    # needs a free place in the table: retry refusals for a while.
    for _ in range(200):
        try:
            return await websockets.connect(url, open_timeout=5)
        except websockets.exceptions.InvalidStatusCode as refusal:
            if refusal.status_code not in (409, 503):
                raise
            await asyncio.sleep(0.01)
    raise RuntimeError(f"{url}: still refused")


async def until_binary(client):
    """Receives up to the next binary message; returns it and the texts before it."""
    texts = []
    while True:
        message = await asyncio.wait_for(client.recv(), 5)
        if isinstance(message, bytes):
            return message, texts
        texts.append(message)


async def one_pairing(base):
    room = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
    a = await connect(f"{base}/{room}/a")
    b = await connect(f"{base}/{room}/b")
    repeats = 0
    try:
        # As a client does: wait for the announcement, then talk. A repeated
        # announcement shows up before one of the messages that follow.
        for client in (a, b):
            ready = await asyncio.wait_for(client.recv(), 5)
            assert ready == "peer-ready", ready
        for round_number in range(2):
            await a.send(b"a%d" % round_number)
            await b.send(b"b%d" % round_number)
            for client, expected in ((a, b"b%d" % round_number), (b, b"a%d" % round_number)):
                got, texts = await until_binary(client)
                assert got == expected, (got, expected)
                assert all(text == "peer-ready" for text in texts), texts
                repeats += len(texts)
    finally:
        await a.close()
        await b.close()
    return repeats


async def main(address, endpoint, count):
    base = f"ws://{address}/v1/{endpoint}"
    repeats = 0
    for _ in range(count):
        repeats += await one_pairing(base)
    print(f"{endpoint}: {count} pairings, {repeats} repeated peer-ready")
    return 1 if repeats else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]))))
