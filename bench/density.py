#!/usr/bin/python3
"""How many rooms one host carries: K relays side by side, each with one
worker (pinned to one CPU, as under a one-CPU quota), every room of every
instance filled with honest traffic at realistic rates, K doubling until the
honest round trip's p99 passes a limit, memory runs short or --max-instances.

Per instance: 8 rpc rooms, four of them a pair exchanging a 256-byte message
every second (the round trip is measured), four a webhook's room (a trigger
needs slot "b" free): a responder in slot "a" answering a trigger posted every
5 s over HTTP/1.1 (its latency measured); 4 channel rooms: two active pairs, each sending a burst of eight messages of 1 KiB to
1 MiB every 2 s (within the burst limit) with a 1 KiB round trip measured
before each burst, and two idle pairs that only keep alive. With --peer the
same pairs run against the uWebSockets.js peer (bench/peer; it has no
trigger endpoint, so no triggers), as K processes.

The load runs in several processes on the same host: the rpc pairs and the
webhook rooms (light; the round trip of the rpc pairs is the figure) in one,
the channel rooms spread over --load-processes others, so that sending a
burst does not hold up a measured round trip in the same event loop.

Reported per K: the host's CPU taken by the servers (all instances' CPU time
over the measured time, in cores) and their resident memory, per room and
per instance; the rpc pairs' round trip p50/p99, the channel pairs' 1 KiB
round trip p50 (measured between bursts, in the busy load processes), the
trigger's p50, and the CPU the load itself took (on a small host it shares
the CPUs with the servers, and its own delays are part of the round trips).
Everything runs on loopback and is stopped at the end.

Usage: bench/density.py RELAY_EXECUTABLE [--peer] [--max-instances K]
       [--seconds S] [--p99-limit-ms L] [--load-processes N]
With PYTHONPATH=tests/support (the helpers shared with the tests, tests/support/relay_testing).
"""
import argparse
import asyncio
import multiprocessing
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

import websockets

from relay_testing.clients import new_room
from relay_testing.measure import TICKS, cpu_ticks, percentile, rss_kib
from relay_testing.processes import READY_LINE, free_port

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer", "uws_relay.js")
RPC_ROOMS, CHANNEL_ROOMS = 8, 4
BURST_SIZES = [1024, 4096, 16384, 65536, 262144, 1048576, 1024, 4096]


def start_instances(executable, count, peer):
    """K servers, instance i pinned to CPU i mod CPUs; returns [(process, port)]."""
    cpus = os.cpu_count() or 1
    started = []
    for i in range(count):
        port = free_port()
        pin = ["taskset", "-c", str(i % cpus)]
        if peer:
            child = subprocess.Popen(pin + ["node", PEER, str(port)], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
            ready = child.stdout.readline().startswith(b"ready")
        else:
            child = subprocess.Popen(pin + [executable, "--listen", f"127.0.0.1:{port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            ready = child.stderr.readline() == READY_LINE
        started.append((child, port))
        if not ready:
            raise RuntimeError(f"instance {i} did not start")
    return started


class Samples:
    """What one load process saw while the measured window was open."""

    def __init__(self, window_start, window_end):
        self.rtt = []
        self.channel_rtt = []
        self.triggers = []
        self.failures = 0
        self.window = (window_start, window_end)

    def add(self, kind, seconds):
        if self.window[0] <= time.time() <= self.window[1]:
            getattr(self, kind).append(seconds)


async def pause(period):
    """Waits about `period` (half to one and a half of it): rooms are
    independent clients, so their messages do not all fall on the same
    instant (which would measure the load's own queue, not the server)."""
    await asyncio.sleep(period * random.uniform(0.5, 1.5))


async def join(port, endpoint, room, slot):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/v1/{endpoint}/{room}/{slot}",
                                  max_size=None, ping_interval=None, open_timeout=15)
    return ws


async def ready(*clients):
    for ws in clients:
        message = await asyncio.wait_for(ws.recv(), 15)
        assert message == "peer-ready", message


async def echo(ws, answer_triggers=False):
    """Slot "a": echoes every message; an envelope (JSON) is answered instead."""
    async for message in ws:
        if answer_triggers and message[:14] == b'{"capability":':
            await ws.send(b'{"ok":true}')
        else:
            await ws.send(message)


async def leave(responder, *clients):
    """Ends a room: its responder stops and its clients close."""
    responder.cancel()
    for ws in clients:
        await ws.close()


async def rpc_room(port, samples, stop):
    room = new_room()
    a = await join(port, "rpc", room, "a")
    b = await join(port, "rpc", room, "b")
    await ready(a, b)
    responder = asyncio.create_task(echo(a))
    payload = b"r" * 256
    try:
        while not stop.is_set():
            started = time.monotonic()
            await b.send(payload)
            await asyncio.wait_for(b.recv(), 10)
            samples.add("rtt", time.monotonic() - started)
            await pause(1.0)
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        samples.failures += 1
    finally:
        await leave(responder, a, b)


async def webhook_room(port, samples, stop):
    room = new_room()
    a = await join(port, "rpc", room, "a")
    responder = asyncio.create_task(echo(a, answer_triggers=True))
    try:
        await triggers(port, room, samples, stop)
    finally:
        await leave(responder, a)


async def triggers(port, room, samples, stop):
    """A trigger every 5 s to the room, on one keep-alive connection."""
    head = (f"POST /v1/persona/{room}/v/p/automation/trigger HTTP/1.1\r\nHost: relay\r\n"
            "Authorization: Bearer t\r\nContent-Length: 12\r\n\r\n{\"hook\":\"h\"}").encode()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        while not stop.is_set():
            await pause(5.0)
            started = time.monotonic()
            writer.write(head)
            line = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            length = int(line.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
            await reader.readexactly(length)
            samples.add("triggers", time.monotonic() - started)
    except (asyncio.TimeoutError, OSError, asyncio.IncompleteReadError):
        samples.failures += 1
    finally:
        writer.close()


async def channel_room(port, samples, stop, active):
    room = new_room()
    a = await join(port, "channel", room, "a")
    b = await join(port, "channel", room, "b")
    await ready(a, b)
    responder = asyncio.create_task(echo(a))
    try:
        while not stop.is_set():
            if active:
                started = time.monotonic()
                await b.send(b"c" * 1024)
                await asyncio.wait_for(b.recv(), 10)
                samples.add("channel_rtt", time.monotonic() - started)
                for size in BURST_SIZES[:6]:
                    await b.send(b"m" * size)
                for _ in range(6):
                    await asyncio.wait_for(b.recv(), 10)
                await pause(2.0)
            else:
                await b.send(b"k")  # keeps the idle pair within the idle limit
                await asyncio.wait_for(b.recv(), 10)
                await pause(20.0)
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        samples.failures += 1
    finally:
        await leave(responder, a, b)


async def run_rooms(rooms, window, seconds_after):
    """Runs the given rooms until the window has closed; returns the samples."""
    samples = Samples(*window)
    stop = asyncio.Event()
    tasks = [asyncio.create_task(room(port, samples, stop, *extra)) for room, port, extra in rooms]
    await asyncio.sleep(max(0.0, window[1] + seconds_after - time.time()))
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    return samples


def load_process(rooms, window, results):
    """One load process: its rooms, then its samples and its own CPU time."""
    random.seed()  # not the parent's sequence
    samples = asyncio.run(run_rooms(rooms, window, 0.5))
    used = os.times()
    results.put((samples.rtt, samples.channel_rtt, samples.triggers, samples.failures,
                 used.user + used.system))


def measure(instances, seconds, peer, heavy_processes):
    """The rooms of every instance, loaded from several processes: the rpc
    pairs and webhook rooms (light, and where the round trip is measured) from
    one, the channel rooms (bursts up to 1 MiB) spread over the others, so a
    burst being sent does not delay the measured round trips in the same
    event loop. All of them share the host with the relays."""
    warm_up = 3.0 + 0.1 * len(instances)
    window = (time.time() + warm_up, time.time() + warm_up + seconds)
    light, heavy = [], [[] for _ in range(heavy_processes)]
    for n, (_, port) in enumerate(instances):
        for i in range(RPC_ROOMS):
            # The peer has no trigger endpoint: its rpc rooms are all pairs.
            room = webhook_room if i % 2 and not peer else rpc_room
            light.append((room, port, ()))
        for i in range(CHANNEL_ROOMS):
            heavy[(n * CHANNEL_ROOMS + i) % heavy_processes].append(
                (channel_room, port, (i < 2,)))
    results = multiprocessing.Queue()
    loaders = [multiprocessing.Process(target=load_process, args=(rooms, window, results))
               for rooms in [light] + heavy if rooms]
    started = time.monotonic()
    for loader in loaders:
        loader.start()
    pids = [child.pid for child, _ in instances]
    time.sleep(max(0.0, window[0] - time.time()))
    ticks = [cpu_ticks(pid) for pid in pids]
    time.sleep(max(0.0, window[1] - time.time()))
    used = sum(cpu_ticks(pid) - before for pid, before in zip(pids, ticks))
    rss = sum(rss_kib(pid) for pid in pids)
    merged = {"rtt": [], "channel_rtt": [], "triggers": [], "failures": 0, "load_cpu": 0.0}
    for _ in loaders:
        rtt, channel_rtt, triggers, failures, cpu = results.get(timeout=120)
        merged["rtt"] += rtt
        merged["channel_rtt"] += channel_rtt
        merged["triggers"] += triggers
        merged["failures"] += failures
        merged["load_cpu"] += cpu
    for loader in loaders:
        loader.join()
    merged["load_seconds"] = time.monotonic() - started
    cores = used / TICKS / seconds
    return merged, cores, rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("relay")
    parser.add_argument("--peer", action="store_true", help="the uWebSockets.js peer instead")
    parser.add_argument("--max-instances", type=int, default=32)
    parser.add_argument("--start-instances", type=int, default=1, help="the first K")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--p99-limit-ms", type=float, default=50.0)
    parser.add_argument("--load-processes", type=int, default=3,
                        help="processes sending the channel rooms' bursts")
    args = parser.parse_args()
    if args.peer and not shutil.which("node"):
        print("no Node.js: the peer cannot run")
        return 1
    label = "uws" if args.peer else "relay"
    print("server K rooms cores cores/room rss_mib kib/room rtt_p50_ms rtt_p99_ms "
          "channel_rtt_p50_ms trigger_p50_ms load_cores failures")
    k = args.start_instances
    while k <= args.max_instances:
        instances = start_instances(args.relay, k, args.peer)
        try:
            samples, cores, rss = measure(instances, args.seconds, args.peer,
                                          max(1, min(args.load_processes, k)))
        finally:
            for child, _ in instances:
                child.kill()
                child.wait()
        rooms = k * (RPC_ROOMS + CHANNEL_ROOMS)
        p50 = 1000 * percentile(samples["rtt"], 0.5)
        p99 = 1000 * percentile(samples["rtt"], 0.99)
        channel = 1000 * percentile(samples["channel_rtt"], 0.5)
        trigger = (1000 * statistics.median(samples["triggers"])
                   if samples["triggers"] else float("nan"))
        # The load processes' CPU over their whole run, in cores.
        load = samples["load_cpu"] / samples["load_seconds"]
        print(f"{label} {k} {rooms} {cores:.3f} {cores / rooms:.5f} {rss / 1024:.1f} "
              f"{rss / rooms:.0f} {p50:.2f} {p99:.2f} {channel:.2f} {trigger:.2f} "
              f"{load:.2f} {samples['failures']}", flush=True)
        if p99 > args.p99_limit_ms or samples["failures"]:
            print(f"stopped: p99 {p99:.1f} ms (limit {args.p99_limit_ms}) or failures")
            break
        k *= 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
