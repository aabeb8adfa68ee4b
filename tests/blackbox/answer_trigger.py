#!/usr/bin/python3
"""Plays the rpc client in slot "a" of a room: waits for one trigger envelope,
prints it on standard output and answers with ANSWER (unless ANSWER is "-",
in which case it never answers). Prints "ready" once connected.
Usage: answer_trigger.py HOST:PORT ROOM ANSWER."""
import asyncio
import sys

import websockets


async def main(address, room, answer):
    async with websockets.connect(f"ws://{address}/v1/rpc/{room}/a", open_timeout=5) as a:
        print("ready", flush=True)
        envelope = await asyncio.wait_for(a.recv(), 30)
        print(envelope.decode() if isinstance(envelope, bytes) else "text:" + envelope,
              flush=True)
        if answer != "-":
            await a.send(answer.encode())
        await asyncio.sleep(20 if answer == "-" else 0.5)


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))
