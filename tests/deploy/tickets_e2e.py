#!/usr/bin/python3
"""Access tickets through the shipped nginx and HAProxy files, with tickets on,
in front of real relays, over TLS.

Usage: tickets_e2e.py RELAY_EXECUTABLE nginx|haproxy DEPLOY_DIR single|sharded|packing|compose
                      [PROBE_EXECUTABLE]

  single   the front's one-relay file in front of one relay
  sharded  its sharded file in front of two relays
  packing  HAProxy's packing file in front of two relays
  compose  deploy/compose's HAProxy (the ticket check behind Caddy) in front
           of one relay, over TLS here in place of Caddy (and its sharded
           copy, for the checks at the front alone)

Strangers (no ticket, malformed, expired, forged, replayed for another room,
slot or endpoint) get 403 and the reason from the front and take no room:
afterwards honest ticketed clients fill every room of every instance, pair
and relay, and a trigger (which takes no ticket) is answered. Tickets at the
boundaries: expiry now and one second ago, each field changed by one
character, and every other path under a room prefix. The ticket is stripped
before the relay, and the unticketed routes pass only in their exact shapes
(a stand-in upstream shows the request line). Keys left empty or mistyped
accept no ticket. With one relay, the key is rotated while a pair stays
connected. Nothing the front writes names a room or a ticket. With
PROBE_EXECUTABLE, vostrel-relay-probe with the key passes every check (its
access check included), and without it names tickets as the cause. Exits 0
when every check passed.
"""
import asyncio
import base64
import os
import re
import sys
import time

from relay_testing.checks import check
from relay_testing.clients import (
    STEP_LIMIT, close_all, exchange_messages, expect_text, https, join, join_status, new_room,
    source_address)
from relay_testing.fronts import Proxy, check_no_request_logged
from relay_testing.haproxy import ComposeHAProxy, ComposeShardedHAProxy, HAProxy
from relay_testing.nginx import Nginx
from relay_testing.probe import run_probe
from relay_testing.processes import Relay, free_port
from relay_testing.tickets import later, mint, new_key
from relay_testing.triggers import check_triggers
from relay_testing.workspace import Environment, run_in_workspace

FILES = {
    ("nginx", "single"): (Nginx, "nginx/relay.conf", 1),
    ("nginx", "sharded"): (Nginx, "nginx/sharded.conf", 2),
    ("haproxy", "single"): (HAProxy, "haproxy/haproxy.cfg", 1),
    ("haproxy", "sharded"): (HAProxy, "haproxy/sharded.cfg", 2),
    ("haproxy", "packing"): (HAProxy, "haproxy/packing.cfg", 2),
    ("haproxy", "compose"): (ComposeHAProxy, "compose/haproxy.cfg", 1),
}
ROOMS = {"channel": 4, "rpc": 8}  # per instance
RELOAD_LIMIT = 10.0  # seconds for a reloaded front to take the new keys
# What a request that passed the front gets: the relay's 400 for a GET without
# the WebSocket handshake (no room is taken).
PASSED = 400


class Tickets:
    """Ticketed URLs and plain requests to the room paths through the front."""

    def __init__(self, proxy, key):
        self.proxy, self.key = proxy, key
        self.seen = []  # every ticket sent, for the log check

    def path(self, endpoint, room, slot, ticket=None, extra=""):
        path = f"/v1/{endpoint}/{room}/{slot}"
        if ticket is not None:
            self.seen.append(ticket)
            path += f"?{extra}ticket={ticket}"
        return path

    def url(self, endpoint, room, slot, slots=None, key=None):
        ticket = mint(key or self.key, endpoint, room, slots or slot, later())
        return f"wss://127.0.0.1:{self.proxy.port}" + self.path(endpoint, room, slot, ticket)

    async def get(self, path):
        """A plain GET (no handshake): the front's 403 or, past it, the relay's 400."""
        status, _, body = await https(self.proxy.port, self.proxy.tls, "GET", path)
        return status, body

    async def expect(self, path, status, text, what):
        got_status, body = await self.get(path)
        expected = f"{text}\n".encode() if text else None
        check(got_status == status and (expected is None or body == expected),
              f"{what}: {got_status} {body[:100]!r}, expected {status} {expected!r}")


async def check_strangers(tickets):
    """Each way a stranger may try, refused with its reason; then a squatter's
    24 connections from one address, each refused."""
    key, room = tickets.key, new_room()
    expiry = later()
    valid = mint(key, "channel", room, "a", expiry)
    other_room = new_room()
    cases = (
        ("no ticket", tickets.path("channel", room, "a"), "ticket missing"),
        ("empty", tickets.path("channel", room, "a", ""), "ticket malformed"),
        ("no MAC", tickets.path("channel", room, "a", valid.rpartition(".")[0]),
         "ticket malformed"),
        ("version v2", tickets.path("channel", room, "a", "v2" + valid[2:]), "ticket malformed"),
        ("endpoint changed by one character",
         tickets.path("channel", room, "a", valid.replace(".channel.", ".channex.")),
         "ticket malformed"),
        ("for the other endpoint", tickets.path("rpc", room, "a", valid),
         "ticket for another endpoint"),
        ("for the other slot", tickets.path("channel", room, "b", valid),
         "ticket for another slot"),
        ("slots changed to ab", tickets.path("channel", room, "a", valid.replace(".a.", ".ab.")),
         "ticket forged or for another room"),
        ("room changed by one character",
         tickets.path("channel", room[:-1] + ("A" if room[-1] != "A" else "B"), "a", valid),
         "ticket forged or for another room"),
        ("replayed for another room", tickets.path("channel", other_room, "a", valid),
         "ticket forged or for another room"),
        ("expiry changed by one digit",
         tickets.path("channel", room, "a", valid.replace(f".{expiry}.", f".{expiry + 1}.")),
         "ticket forged or for another room"),
        ("MAC changed by one character",
         tickets.path("channel", room, "a", valid[:-43] + ("A" if valid[-43] != "A" else "B")
                      + valid[-42:]), "ticket forged or for another room"),
        ("MAC spelt with unused bits set", tickets.path("channel", room, "a", valid[:-1] + "_"),
         "ticket malformed"),
        ("under another key", tickets.path("channel", room, "a",
                                           mint(new_key(), "channel", room, "a", expiry)),
         "ticket forged or for another room"),
        ("expired a second ago",
         tickets.path("channel", room, "a", mint(key, "channel", room, "a",
                                                 int(time.time()) - 1)), "ticket expired"),
        ("expired long ago", tickets.path("channel", room, "a", mint(key, "channel", room, "a", 0)),
         "ticket expired"),
        ("a slot the relay does not have",
         tickets.path("channel", room, "c", mint(key, "channel", room, "ab", expiry)),
         "ticket for another slot"),
        ("a path past the slot", tickets.path("channel", room, "a") + "/x", "ticket missing"),
        # A valid ticket on anything but the room's own path is refused: the
        # front never reads a slot that the relay would read otherwise.
        ("a valid ticket, a path past the slot",
         f"/v1/channel/{room}/a/x?ticket={valid}", "ticket for another slot"),
        ("a line feed before the slot", f"/v1/channel/{room}/%0Aa?ticket={valid}",
         "ticket for another slot"),
        ("a line feed inside the slot", f"/v1/channel/{room}/a%0Ab?ticket={valid}",
         "ticket for another slot"),
        ("a line feed after the slot", f"/v1/channel/{room}/a%0A?ticket={valid}",
         "ticket for another slot"),
        ("a line feed segment before the slot", f"/v1/channel/{room}/%0A/a?ticket={valid}",
         "ticket for another slot"),
        ("valid", tickets.path("channel", room, "a", valid), None),
        ("valid, slot percent-encoded", tickets.path("channel", room, "%61", valid), None),
        ("valid for both slots, slot b",
         tickets.path("channel", room, "b", mint(key, "channel", room, "ab", expiry)), None),
        ("valid, room percent-encoded",
         tickets.path("channel", "%" + room[0].encode().hex().upper() + room[1:], "a", valid),
         None),
        ("valid among other parameters",
         tickets.path("channel", room, "a", valid, extra="x=1&") + "&y=2", None),
    )
    for what, path, text in cases:
        await tickets.expect(path, PASSED if text is None else 403, text, what)

    # Expiry now: valid through that second (tried again if the second ended
    # on the way, which a slow machine may see).
    for _ in range(3):
        now = int(time.time())
        status, body = await tickets.get(
            tickets.path("rpc", room, "a", mint(key, "rpc", room, "a", now)))
        if status == PASSED or int(time.time()) == now:
            break  # accepted, or refused within its second: no need to try again
    check(status == PASSED, f"a ticket that expires this second: {status} {body[:100]!r}")

    # The squatter: 24 handshakes for fresh rooms from one address, with no
    # ticket, an expired one, or one replayed from another room.
    refused = 0
    for index in range(24):
        squat = new_room()
        ticket = (None, mint(key, "rpc", squat, "a", 1),
                  mint(key, "rpc", other_room, "a", expiry))[index % 3]
        status, _ = await tickets.get(tickets.path(("channel", "rpc")[index % 2], squat, "a",
                                                   ticket))
        refused += status == 403
    check(refused == 24, f"the squatter: {refused} of 24 refused")


async def fill_with_honest_clients(tickets, instances, hashed):
    """Ticketed pairs in every room of every instance: none was taken by a
    stranger. Half the rooms use one ticket for both slots. Hashed rooms that
    land on an instance already full (503) are left for others."""
    clients, pairs = [], []
    number = 0
    for endpoint, per_instance in ROOMS.items():
        index = 0
        for _ in range(per_instance * instances * (20 if hashed else 1)):
            if index == per_instance * instances:
                break
            room = new_room()
            both = index % 2 == 0
            status, a = await join_status(tickets.url(endpoint, room, "a", "ab" if both else None),
                                          tickets.proxy.tls, source_address(number))
            if a is None:
                check(hashed and status == 503, f"honest {endpoint} room {index}: {status}")
                continue
            b = await join(tickets.url(endpoint, room, "b", "ab" if both else None),
                           tickets.proxy.tls, source_address(number + 1))
            number += 2
            clients += [a, b]
            for client, slot in ((a, "a"), (b, "b")):
                await expect_text(client, "peer-ready", f"honest {endpoint} room {index}, {slot}")
            pairs.append((endpoint, room, a, b))
            index += 1
        check(index == per_instance * instances,
              f"honest clients got {index} {endpoint} rooms of {per_instance * instances}")
    return clients, pairs


async def check_relayed(pairs):
    for endpoint, room, a, b in pairs:
        payload = os.urandom(64)
        await asyncio.wait_for(a.send(payload), STEP_LIMIT)
        check(await asyncio.wait_for(b.recv(), STEP_LIMIT) == payload,
              f"{endpoint} room: message differs")


async def until_front_says(tickets, path, status, text, what):
    """Polls a reloaded front until it answers as expected."""
    deadline = time.monotonic() + RELOAD_LIMIT
    while True:
        got, body = await tickets.get(path)
        if got == status and (text is None or body == f"{text}\n".encode()):
            return
        check(time.monotonic() < deadline, f"{what}: still {got} {body[:100]!r}")
        await asyncio.sleep(0.2)


async def check_rotation(front, tickets, kept):
    """A new key while a pair stays connected: current and previous accepted,
    then the old key dropped."""
    old, new = tickets.key, new_key()
    room = new_room()
    old_ticket = tickets.path("rpc", room, "a", mint(old, "rpc", room, "a", later()))
    new_ticket = tickets.path("rpc", room, "a", mint(new, "rpc", room, "a", later()))
    await tickets.expect(new_ticket, 403, "ticket forged or for another room", "the next key")
    front.ticket_keys = (new, old)
    front.reload()
    await until_front_says(tickets, new_ticket, PASSED, None, "the new key after the reload")
    await tickets.expect(old_ticket, PASSED, None, "the previous key")
    await check_relayed(kept)
    front.ticket_keys = (new, new)
    front.reload()
    await until_front_says(tickets, old_ticket, 403, "ticket forged or for another room",
                           "the old key once dropped")
    await tickets.expect(new_ticket, PASSED, None, "the new key, the old one dropped")
    await check_relayed(kept)
    tickets.key = new


class Echo:
    """A stand-in upstream that answers every request with its request line
    (and /health with ok), to show what the relay would get."""

    async def start(self):
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                line = head.split(b"\r\n")[0]
                body = b"ok" if line.split(b" ")[1] == b"/health" else line
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


async def start_front(env, kind, shipped, ports, keys, name):
    work = os.path.join(env.work, f"{kind.__name__}-{name}")
    os.makedirs(work)
    front = kind(env.processes, work, shipped, ports, env.cert, env.key)
    if kind is HAProxy and "peers " in front.shipped:
        front.peer_name, front.peers = "front1", [("front1", free_port())]
    front.ticket_keys = keys
    front.syntax_check()
    await front.start(env.tls)
    return front


async def http2_get(front, path, authority):
    """An HTTP/2 GET with this :authority (nghttp sends it as given): the
    status and the body."""
    nghttp = await asyncio.create_subprocess_exec(
        "nghttp", "-v", "-H", f":authority: {authority}", f"https://127.0.0.1:{front.port}{path}",
        stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE)
    out, _ = await asyncio.wait_for(nghttp.communicate(), STEP_LIMIT)
    text = out.decode(errors="replace")
    status = re.search(r"recv \(stream_id=\d+\) :status: (\d+)", text)
    check(status, f"nghttp got no answer: {text[-300:]!r}")
    return int(status.group(1)), text


async def check_what_reaches_the_relay(env, kind, shipped, key, instances):
    """With a stand-in upstream that echoes its request line: the ticket never
    reaches the relay, and the unticketed routes pass only in their exact
    shapes (a path the front would read one way and the relay another is
    refused)."""
    echo = Echo()
    await echo.start()
    try:
        front = await start_front(env, kind, shipped, [echo.port] * instances, (key, key), "strip")
        room = new_room()
        ticket = mint(key, "rpc", room, "a", later())
        for query, relayed in ((f"ticket={ticket}", ""), (f"x=1&ticket={ticket}&y=2", "?x=1&y=2"),
                               (f"x=1;ticket={ticket}", "?x=1"), (f"ticket={ticket};x=1", "?x=1")):
            status, _, body = await https(front.port, env.tls, "GET", f"/v1/rpc/{room}/a?{query}")
            # A front that does not take ; as a separator finds no ticket, or
            # one with more after it (403).
            check((status == 200 and body == f"GET /v1/rpc/{room}/a{relayed} HTTP/1.1".encode())
                  or (status == 403 and ";" in query
                      and body in (b"ticket missing\n", b"ticket malformed\n")),
                  f"what the relay got for ?{query[:20]}...: {status} {body[:200]!r}")
        trigger = f"/v1/persona/{room}/vault/persona/automation/trigger"
        for path in ("/health", trigger, trigger + "?x=1"):
            status, _, body = await https(front.port, env.tls, "GET", path)
            expected = b"ok" if path == "/health" else f"GET {path} HTTP/1.1".encode()
            check(status == 200 and body == expected, f"{path}: {status} {body[:200]!r}")
        refused = (
            f"/v1/persona/../rpc/{room}/a",
            f"/v1/rpc/{room}/a/../../../../health",
            f"/health/../v1/persona/{room}/vault/persona/automation/trigger",
            "/%68ealth", "/health/", "/health/.",
            f"/v1/persona/{room}/%2e%2E/persona/automation/trigger",
            f"/v1/persona/{room}/./persona/automation/trigger",
            f"/v1/persona//{room}/vault/persona/automation/trigger",
            f"/v1/persona/{room}/vault/persona/automation/trigger/x",
            f"/v1/persona/{room}/vault/automation/trigger",
        )
        for path in refused:
            status, _, body = await https(front.port, env.tls, "GET", path)
            check(status in (400, 403, 404), f"{path} reached the relay: {status} {body[:200]!r}")
        # Over HTTP/2 a front may build the path from :authority and :path
        # together: an authority that is no host name is refused.
        status, out = await http2_get(front, "/vault/persona/automation/trigger",
                                      f"127.0.0.1/v1/persona/{room}")
        check(status in (400, 404) and "automation/trigger HTTP/1.1" not in out,
              f"an HTTP/2 :authority with a path reached the relay: {status} {out[-300:]!r}")
        front.stop()
        check_no_request_logged(front, [room, ticket])
        await check_forgotten_keys(env, kind, shipped, key, echo.port, instances)
    finally:
        echo.server.close()


async def check_forgotten_keys(env, kind, shipped, key, port, instances):
    """A front whose previous key, or both keys, were left empty: a ticket
    forged under the empty key takes no slot, and the current key still
    works."""
    room = new_room()
    forged = mint(base64.b64encode(b"").decode(), "rpc", room, "ab", later())
    for keys in ((key, ""), ("", ""), (key, key[:-4])):
        front = await start_front(env, kind, shipped, [port] * instances, keys,
                                  f"keys-{len(keys[0])}-{len(keys[1])}")
        for slot in ("a", "b"):
            status, _, body = await https(front.port, env.tls, "GET",
                                          f"/v1/rpc/{room}/{slot}?ticket={forged}")
            check(status == 403 and body == b"ticket forged or for another room\n",
                  f"keys {keys[0][:4]!r}, {keys[1][:4]!r}: a ticket forged under the empty key "
                  f"for slot {slot}: {status} {body[:100]!r}")
        if keys[0]:
            valid = mint(key, "rpc", room, "a", later())
            status, _, body = await https(front.port, env.tls, "GET",
                                          f"/v1/rpc/{room}/a?ticket={valid}")
            check(status == 200, f"the current key beside an empty previous one: {status} "
                  f"{body[:100]!r}")
        front.stop()


def check_probe_with_tickets(env, front, key):
    key_file = os.path.join(env.work, "probe.key")
    with open(key_file, "w") as f:
        f.write(key + "\n")
    status, report = run_probe(env, front.port, "--ticket-key", key_file, "--idle", "2")
    print(report, end="")
    check(status == 0 and "FAIL" not in report and "SKIP" not in report
          and "PASS  access" in report, f"the probe with the key:\n{report}")
    status, report = run_probe(env, front.port, "--timeout", "2")
    check(status == 1 and "--ticket-key" in report,
          f"the probe without the key did not name tickets:\n{report}")
    status, report = run_probe(env, front.port, "--ticket-key", __file__)
    check(status == 2 and "--ticket-key: " in report and "not a key" in report,
          f"the probe with a file that is no key: {status}\n{report}")


async def run(env, front_name, layout):
    kind, shipped_name, instances = FILES[(front_name, layout)]
    shipped = os.path.join(env.deploy, shipped_name)
    relays = [Relay(env.processes, env.executable) for _ in range(instances)]
    key = new_key()
    front = kind(env.processes, env.work, shipped, [relay.port for relay in relays], env.cert,
                 env.key)
    if layout == "packing":
        front.peer_name, front.peers = "front1", [("front1", free_port())]
    front.ticket_keys = (key, key)
    front.syntax_check()
    await front.start(env.tls)
    tickets = Tickets(Proxy(front, env.tls), key)
    clients, rooms = [], []
    try:
        if env.probe:
            check_probe_with_tickets(env, front, key)
        await check_strangers(tickets)
        clients, pairs = await fill_with_honest_clients(tickets, instances, layout == "sharded")
        rooms = [room for _, room, _, _ in pairs]
        await exchange_messages(pairs[0][2], pairs[0][3], "an honest channel room")
        await check_relayed(pairs)
        # Every room is taken, by honest clients: a valid ticket for one more
        # room gets the relay's own 503.
        status, _ = await join_status(tickets.url("rpc", new_room(), "a"), env.tls,
                                      source_address(999))
        check(status == 503, f"one more room in a full deployment: {status}, expected the relay's 503")
        # Triggers take no ticket: the slot-"a" client of an rpc room answers.
        _, room, a, b = next(pair for pair in pairs if pair[0] == "rpc")
        await close_all([b])
        await asyncio.sleep(0.2)  # slot b released: the room takes triggers again
        await check_triggers(tickets.proxy, a, room)
        if instances == 1:
            await check_rotation(front, tickets, [pairs[0]])
    finally:
        await close_all(clients)
    front.stop()
    check_no_request_logged(front, rooms + [ticket for ticket in tickets.seen if ticket])
    await check_what_reaches_the_relay(env, kind, shipped, key, instances)
    if layout == "compose":  # its sharded copy: the same rules, at the front alone
        await check_what_reaches_the_relay(
            env, ComposeShardedHAProxy, os.path.join(env.deploy, "compose/haproxy.sharded.cfg"),
            key, 2)


def main(argv):
    if len(argv) not in (5, 6) or (argv[2], argv[4]) not in FILES:
        print(__doc__, file=sys.stderr)
        return 2
    executable, front, deploy, layout = argv[1:5]
    probe = os.path.abspath(argv[5]) if len(argv) == 6 else None

    async def scenario(work, processes):
        env = Environment(os.path.abspath(executable), os.path.abspath(deploy), work, processes,
                          probe)
        await run(env, front, layout)

    status = run_in_workspace(f"tickets {front} {layout}", scenario,
                              [FILES[(front, layout)][0].program])
    if status == 0:
        print(f"tickets {front} {layout}: every check passed")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
