#!/usr/bin/python3
"""Attacks a running relay the way a hostile client would, while honest pairs
and webhook callers use it beside the attackers, and measures what each attack
costs: honest messages delivered, honest triggers answered, honest round trip,
the relay's resident memory above its quiet baseline, its CPU, and whether
memory and descriptors come back once the attackers leave.

Usage: attack.py HOST:PORT PID [--seconds N] [--only NAME,...] [--json]
       attack.py --spawn EXECUTABLE [--seconds N] ...
With PYTHONPATH=tests/support (the shared helpers, tests/support/relay_testing).
PID is the relay's process id (read from /proc); --spawn starts the relay. Loopback only; every attack
is bounded in connections, bytes and time. Exits 1 when an honest message was
lost or altered, an honest trigger was not answered 200, or the relay did not
recover; prints one line per attack (or one JSON object).
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

import websockets

from relay_testing.clients import new_room
from relay_testing.measure import cpu_seconds, descriptors, percentile, rss_kib
from relay_testing.processes import READY_LINE, free_port
from relay_testing.triggers import BODY_LIMIT


# The attackers' source address (another loopback address than the honest
# clients', so that a front's per-address limits tell them apart).
ATTACKER_SOURCE = None


def attacker_socket(host, port):
    source = (ATTACKER_SOURCE, 0) if ATTACKER_SOURCE else None
    return socket.create_connection((host, int(port)), source_address=source)


# ---- HTTP/2 frames by hand (HPACK: static table and literals, no Huffman) ----

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """Literal header field without indexing, name from the static table."""
    value = value.encode()
    assert len(value) < 127
    head = bytes([index]) if index < 15 else bytes([0x0F, index - 15])
    return head + bytes([len(value)]) + value


def trigger_headers(room):
    # :method POST (3), :scheme http (6), :authority (1), :path (4), authorization (23)
    return (b"\x83\x86" + literal(1, "relay")
            + literal(4, f"/v1/persona/{room}/vault/persona/automation/trigger")
            + literal(23, "Bearer attacker"))


class H2Attacker:
    """One HTTP/2 connection that follows flow control (a reader thread counts
    the relay's WINDOW_UPDATE frames), so it can push as much as the relay
    acknowledges."""

    def __init__(self, address, window=65535):
        host, port = address.rsplit(":", 1)
        self.sock = attacker_socket(host, port)
        self.lock = threading.Condition()
        self.send_lock = threading.Lock()  # frames from two threads never interleave
        self.connection_credit = 65535
        self.stream_credit = {}
        self.initial = 65535
        self.closed = False
        self.goaway = None
        settings = struct.pack(">HI", 4, window)  # our receive window (answers)
        self.sock.sendall(PREFACE + frame(4, 0, 0, settings))
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        buffer = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                buffer += chunk
                while len(buffer) >= 9:
                    length = int.from_bytes(buffer[:3], "big")
                    if len(buffer) < 9 + length:
                        break
                    kind, flags = buffer[3], buffer[4]
                    stream = int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
                    payload = buffer[9:9 + length]
                    buffer = buffer[9 + length:]
                    self.on_frame(kind, flags, stream, payload)
        except OSError:
            pass
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def on_frame(self, kind, flags, stream, payload):
        with self.lock:
            if kind == 4 and not flags & 1:  # SETTINGS
                for i in range(0, len(payload), 6):
                    ident, value = struct.unpack(">HI", payload[i:i + 6])
                    if ident == 4:
                        delta = value - self.initial
                        self.initial = value
                        for key in self.stream_credit:
                            self.stream_credit[key] += delta
                self.send(frame(4, 1, 0))
            elif kind == 8:  # WINDOW_UPDATE
                increment = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                if stream == 0:
                    self.connection_credit += increment
                elif stream in self.stream_credit:
                    self.stream_credit[stream] += increment
            elif kind == 7:
                self.goaway = int.from_bytes(payload[4:8], "big")
            self.lock.notify_all()

    def send(self, data):
        try:
            with self.send_lock:
                self.sock.sendall(data)
        except OSError:
            self.closed = True

    def open_stream(self, stream, headers):
        with self.lock:
            self.stream_credit[stream] = self.initial
        self.send(frame(1, 0x4, stream, headers))

    def push(self, stream, data, deadline):
        """Sends `data` on the stream without ending it, as windows allow."""
        while data and not self.closed and time.monotonic() < deadline:
            with self.lock:
                allowed = min(self.connection_credit, self.stream_credit.get(stream, 0), 16384)
                if allowed <= 0:
                    self.lock.wait(0.05)
                    continue
                piece, data = data[:allowed], data[allowed:]
                self.connection_credit -= len(piece)
                self.stream_credit[stream] -= len(piece)
            self.send(frame(0, 0, stream, piece))
        return not data

    def close(self):
        try:
            # shutdown first: a plain close leaves the connection open while
            # the reader thread still waits in recv on it.
            self.sock.shutdown(socket.SHUT_RDWR)
            self.sock.close()
        except OSError:
            pass


def h2_hold(address, deadline, body, connections=8, streams=200):
    """Many unfinished trigger bodies, never ended, on each of `connections`."""
    room = new_room()
    attackers = [H2Attacker(address) for _ in range(connections)]
    for attacker in attackers:
        def run(attacker=attacker):
            for i in range(streams):
                attacker.open_stream(2 * i + 1, trigger_headers(room))
            for i in range(streams):
                if not attacker.push(2 * i + 1, body, deadline):
                    break
        threading.Thread(target=run, daemon=True).start()
    return attackers


def h2_body_hold(address, deadline):
    """Bodies of nearly 2 MiB each whose text the relay has no use for."""
    return h2_hold(address, deadline, b'{"pad":"' + b"x" * (BODY_LIMIT - 100))


def h2_hook_hold(address, deadline):
    """Bodies that are one long hook id each: the text a trigger needs, so the
    relay must keep it; the per-connection bound applies."""
    return h2_hold(address, deadline, b'{"hook":"' + b"h" * (BODY_LIMIT - 100))


def h1_body_hold(address, deadline, connections=256):
    """HTTP/1.1 trigger bodies sent all but their last bytes."""
    host, port = address.rsplit(":", 1)
    room = new_room()
    length = 2_000_000
    head = (f"POST /v1/persona/{room}/v/p/automation/trigger HTTP/1.1\r\nHost: x\r\n"
            f"Authorization: Bearer attacker\r\nContent-Length: {length}\r\n\r\n").encode()
    sockets = []
    for _ in range(connections):
        s = attacker_socket(host, port)
        s.setblocking(False)
        sockets.append([s, head + b'{"pad":"' + b"y" * (length - 20)])
    while time.monotonic() < deadline and any(rest for _, rest in sockets):
        for entry in sockets:
            s, rest = entry
            if rest:
                try:
                    entry[1] = rest[s.send(rest[:65536]):]
                except (BlockingIOError, OSError):
                    pass
        time.sleep(0.005)
    return sockets


def raw_flood(address, deadline, payload_of, connections=16):
    """Connections that write a flood of frames again and again."""
    host, port = address.rsplit(":", 1)
    ended = 0
    sent = 0
    while time.monotonic() < deadline:
        live = []
        for _ in range(connections):
            try:
                s = attacker_socket(host, port)
                s.settimeout(1)
                s.sendall(payload_of())
                sent += 1
                live.append(s)
            except OSError:
                ended += 1
        for s in live:
            try:
                while s.recv(65536):
                    pass
            except OSError:
                pass
            s.close()
    return {"connections": sent}


def rapid_reset():
    # Complete requests (GET /health: :method, :scheme, :path from the static
    # table, :authority "x"), each reset right after it is sent.
    out = PREFACE + frame(4, 0, 0)
    for i in range(1000):
        out += frame(1, 0x5, 2 * i + 1, b"\x82\x86\x04\x07/health\x01\x01x")
        out += frame(3, 0, 2 * i + 1, b"\0\0\0\x08")
    return out


def continuation_flood():
    out = PREFACE + frame(4, 0, 0) + frame(1, 0, 1, b"\x82\x86\x84")
    return out + frame(9, 0, 1, b"") * 2000


def ping_flood():
    return PREFACE + frame(4, 0, 0) + frame(6, 0, 0, b"p" * 8) * 5000


def settings_flood():
    return PREFACE + frame(4, 0, 0) * 5000


def slow_heads(address, deadline, connections=512):
    """Request heads sent a few bytes at a time, never finished."""
    host, port = address.rsplit(":", 1)
    sockets = []
    for _ in range(connections):
        try:
            sockets.append(attacker_socket(host, port))
        except OSError:
            break
    head = b"GET /health HTTP/1.1\r\nX-Slow: " + b"s" * 16000
    position = 0
    while time.monotonic() < deadline and position < len(head):
        for s in sockets:
            try:
                s.send(head[position:position + 64])
            except OSError:
                pass
        position += 64
        time.sleep(0.02)
    return sockets


async def hostile_pair(address, deadline):
    """A pair whose slot "a" pings and sends 1-byte continuation frames
    without end (the relay ends it at its burst limit; it comes back)."""
    rounds = 0
    while time.monotonic() < deadline:
        room = new_room()
        try:
            local = {"local_addr": (ATTACKER_SOURCE, 0)} if ATTACKER_SOURCE else {}
            async with websockets.connect(f"ws://{address}/v1/rpc/{room}/a", **local) as a, \
                    websockets.connect(f"ws://{address}/v1/rpc/{room}/b", **local):
                while time.monotonic() < deadline:
                    await a.ping(os.urandom(125))
                    await a.send([b"x"] * 100)
                    rounds += 1
        except Exception:
            await asyncio.sleep(0.05)
    return rounds


# ---- honest traffic -----------------------------------------------------------

async def honest_pair(address, deadline, stats):
    room = new_room()
    async with websockets.connect(f"ws://{address}/v1/channel/{room}/a", max_size=None) as a, \
            websockets.connect(f"ws://{address}/v1/channel/{room}/b", max_size=None) as b:
        for client in (a, b):
            assert await asyncio.wait_for(client.recv(), 10) == "peer-ready"
        sequence = 0
        while time.monotonic() < deadline:
            payload = struct.pack(">I", sequence) + os.urandom(60)
            started = time.monotonic()
            await a.send(payload)
            try:
                got = await asyncio.wait_for(b.recv(), 10)
            except asyncio.TimeoutError:
                stats["lost"] += 1
                return
            stats["rtt"].append(time.monotonic() - started)
            if got == payload:
                stats["delivered"] += 1
            else:
                stats["lost"] += 1
            sequence += 1
            await asyncio.sleep(0.1)  # well within the channel burst limit


async def honest_triggers(address, deadline, stats):
    room = new_room()
    async with websockets.connect(f"ws://{address}/v1/rpc/{room}/a") as a:
        async def answer():
            while True:
                await a.recv()
                await a.send(b'{"ok":true}')
        answering = asyncio.ensure_future(answer())
        host, port = address.rsplit(":", 1)
        try:
            while time.monotonic() < deadline:
                reader, writer = await asyncio.open_connection(host, int(port))
                body = b'{"hook":"nightly"}'
                writer.write(f"POST /v1/persona/{room}/v/p/automation/trigger HTTP/1.1\r\n"
                             f"Host: x\r\nAuthorization: Bearer honest\r\nConnection: close\r\n"
                             f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
                try:
                    status = (await asyncio.wait_for(reader.readline(), 20)).split()[1]
                    stats["triggers"] += 1
                    stats["answered"] += status == b"200"
                except (asyncio.TimeoutError, IndexError):
                    stats["triggers"] += 1
                writer.close()
                await asyncio.sleep(0.2)
        finally:
            answering.cancel()


async def quiet_rtt(address, seconds=2.0):
    stats = {"delivered": 0, "lost": 0, "rtt": []}
    await honest_pair(address, time.monotonic() + seconds, stats)
    return statistics.median(stats["rtt"])


ATTACKS = {
    "h2-body-hold": lambda a, d: h2_body_hold(a, d),
    "h2-hook-hold": lambda a, d: h2_hook_hold(a, d),
    "h1-body-hold": lambda a, d: h1_body_hold(a, d),
    "slow-heads": lambda a, d: slow_heads(a, d),
    "rapid-reset": lambda a, d: raw_flood(a, d, rapid_reset),
    "continuation-flood": lambda a, d: raw_flood(a, d, continuation_flood),
    "ping-flood": lambda a, d: raw_flood(a, d, ping_flood),
    "settings-flood": lambda a, d: raw_flood(a, d, settings_flood),
    "ws-ping-continuation": None,  # a hostile pair, in attacker_process
}


H2_ATTACKS = {"h2-body-hold", "h2-hook-hold", "rapid-reset", "continuation-flood", "ping-flood",
              "settings-flood"}


def attacker_process(name, address, seconds, source, connections):
    """The attackers of one attack, in a process of their own (independent of
    the honest clients); when it exits, every attacking connection closes.
    Floods report how many connections they made in `connections`."""
    global ATTACKER_SOURCE
    ATTACKER_SOURCE = source
    deadline = time.monotonic() + seconds
    if name == "ws-ping-continuation":
        asyncio.run(hostile_pair(address, deadline))
    else:
        held = ATTACKS[name](address, deadline)
        if isinstance(held, dict):
            connections.value = held["connections"]
        while time.monotonic() < deadline:
            time.sleep(0.1)
        del held
    os._exit(0)


async def run_attack(name, address, pid, seconds, h2_address=None, source=None):
    baseline_rss = rss_kib(pid)
    baseline_fds = descriptors(pid)
    cpu_before = cpu_seconds(pid)
    deadline = time.monotonic() + seconds
    stats = {"delivered": 0, "lost": 0, "rtt": [], "triggers": 0, "answered": 0}
    peak = [baseline_rss]

    def watch():
        while time.monotonic() < deadline + 0.5:
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.05)

    target = h2_address if h2_address and name in H2_ATTACKS else address
    connections = multiprocessing.Value("q", 0)
    attackers = multiprocessing.Process(target=attacker_process,
                                        args=(name, target, seconds, source, connections))
    attackers.start()
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    tasks = [honest_pair(address, deadline, stats) for _ in range(2)]
    tasks.append(honest_triggers(address, deadline, stats))
    await asyncio.gather(*tasks)
    watcher.join(5)
    # The attackers leave.
    attackers.join(10)
    if attackers.is_alive():
        attackers.kill()
        attackers.join()
    recovered = False
    settled = (None, None)
    for _ in range(100):
        settled = (rss_kib(pid) - baseline_rss, descriptors(pid) - baseline_fds)
        if rss_kib(pid) <= baseline_rss + 16 * 1024 and descriptors(pid) <= baseline_fds + 2:
            recovered = True
            break
        await asyncio.sleep(0.1)
    return {
        "attack": name,
        "honest_delivered": stats["delivered"],
        "honest_lost": stats["lost"],
        "triggers_answered": f'{stats["answered"]}/{stats["triggers"]}',
        "rtt_p50_ms": round(1000 * percentile(stats["rtt"], 0.5), 3),
        "rtt_p90_ms": round(1000 * percentile(stats["rtt"], 0.9), 3),
        "rss_peak_above_baseline_mib": round((peak[0] - baseline_rss) / 1024, 1),
        "cpu_s": round(cpu_seconds(pid) - cpu_before, 2),
        **({"attacking_connections": connections.value,
            "cpu_ms_per_attacking_connection":
                round(1000 * (cpu_seconds(pid) - cpu_before) / connections.value, 3)}
           if connections.value else {}),
        "recovered": recovered,
        "left_rss_kib_fds": settled,
        "ok": stats["lost"] == 0 and stats["answered"] == stats["triggers"] and recovered,
    }


def spawn(executable):
    """Starts the relay on a free loopback port; returns it and its address."""
    for _ in range(20):
        port = free_port()
        relay = subprocess.Popen([executable, "--listen", f"127.0.0.1:{port}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = relay.stderr.readline()
        if line == READY_LINE:
            return relay, f"127.0.0.1:{port}"
        relay.wait()
    raise RuntimeError("the relay did not start")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address", help="HOST:PORT of a running relay, or with --spawn its executable")
    parser.add_argument("pid", type=int, nargs="?")
    parser.add_argument("--spawn", action="store_true",
                        help="start the relay executable given as ADDRESS, and check at the end "
                             "that it is alive and wrote nothing after its ready line")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--only", default="")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--max-rss-mib", type=float, default=256)
    parser.add_argument("--attacker-source", help="loopback address the attackers connect "
                        "from, e.g. 127.0.0.2")
    parser.add_argument("--h2-address", help="HOST:PORT for the HTTP/2 attacks (a front that "
                        "speaks cleartext HTTP/2 on another port than HTTP/1.1)")
    args = parser.parse_args()
    relay = None
    if args.spawn:
        relay, args.address = spawn(args.address)
        args.pid = relay.pid
    try:
        status = await attack_all(args)
    finally:
        if relay is not None:
            alive = relay.poll() is None
            relay.kill()
            out, err = relay.communicate()
            if not alive or out or err:
                print(f"the relay died or wrote: {out!r} {err!r}")
                status = 1
    return status


async def attack_all(args):
    names = [n for n in args.only.split(",") if n] or list(ATTACKS)
    quiet = await quiet_rtt(args.address)
    if not args.json:
        print(f"quiet_rtt_p50_ms={1000 * quiet:.3f}", flush=True)
    results = []
    for name in names:
        result = await run_attack(name, args.address, args.pid, args.seconds, args.h2_address,
                                  args.attacker_source)
        result["rtt_within_5x_quiet"] = result["rtt_p50_ms"] <= 5 * 1000 * quiet
        result["ok"] = (result["ok"] and result["rss_peak_above_baseline_mib"] <= args.max_rss_mib
                        and result["rtt_within_5x_quiet"])
        results.append(result)
        if not args.json:
            print(" ".join(f"{k}={v}" for k, v in result.items()), flush=True)
    if args.json:
        print(json.dumps({"quiet_rtt_p50_ms": round(1000 * quiet, 3), "attacks": results}))
    return 0 if all(r["ok"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
