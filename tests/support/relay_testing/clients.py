"""The relay's clients as the tests play them: room ids, WebSocket clients
(directly or through a front, from a loopback address of their own), and
HTTP/1.1 requests over TLS."""
import asyncio
import os
import secrets

import websockets
import websockets.exceptions

from .checks import CheckFailed, check

STEP_LIMIT = 15.0  # seconds for one network step
MESSAGE_SIZES = (1, 65_536, 1_048_576)


def new_room():
    return secrets.token_urlsafe(32)  # 43 characters of A-Z a-z 0-9 - _


def source_address(number):
    """A loopback address of its own for client `number`, past the fronts'
    per-address connection limits (HAProxy's allow one address 32 relay
    connections at once)."""
    return f"127.0.{1 + number // 250}.{1 + number % 250}"


async def https(port, tls, method, path, body=b"", headers=None, limit=STEP_LIMIT):
    """One HTTP/1.1 request over TLS to the front: (status, headers, body)."""
    async def exchange():
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=tls)
        try:
            head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}",
                    "Connection: close", f"Content-Length: {len(body)}"]
            head += [f"{name}: {value}" for name, value in (headers or {}).items()]
            writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
            try:
                await writer.drain()
            except ConnectionError:
                pass  # refused before the whole body was read: the answer is still there
            return await reader.read()
        finally:
            writer.close()

    raw = await asyncio.wait_for(exchange(), limit)
    head, separator, payload = raw.partition(b"\r\n\r\n")
    check(separator, f"{method} {path}: no complete answer ({raw[:200]!r})")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    if fields.get("transfer-encoding", "").lower() == "chunked":
        payload = dechunk(payload)
    return status, fields, payload


def dechunk(data):
    out = b""
    while data:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out, data = out + data[:size], data[size + 2:]
    return out


def handshake_status(error):
    """The HTTP status of a refused WebSocket handshake, whichever websockets version."""
    if hasattr(error, "status_code"):
        return error.status_code
    response = getattr(error, "response", None)
    return getattr(response, "status_code", None)


REFUSED = (websockets.exceptions.InvalidStatusCode,) + tuple(
    getattr(websockets.exceptions, name) for name in ("InvalidStatus",)
    if hasattr(websockets.exceptions, name))


async def join(url, tls=None, source=None):
    """A WebSocket client; `source` is the loopback address it connects from
    (a front's per-address limits count each address on its own)."""
    async def connect():
        return await websockets.connect(url, ssl=tls, max_size=64 * 1024 * 1024,
                                        open_timeout=STEP_LIMIT, close_timeout=2,
                                        ping_interval=None,
                                        local_addr=(source, 0) if source else None)

    return await asyncio.wait_for(connect(), STEP_LIMIT + 1)


async def join_status(url, tls=None, source=None):
    """101 and the open connection, or the refusal's status and None."""
    try:
        return 101, await join(url, tls, source)
    except REFUSED as error:
        return handshake_status(error), None


async def expect_text(client, text, what):
    try:
        got = await asyncio.wait_for(client.recv(), STEP_LIMIT)
    except asyncio.TimeoutError:
        raise CheckFailed(f"{what}: no {text!r} (are both clients on one instance?)")
    check(got == text, f"{what}: expected {text!r}, got {got!r}"[:300])


async def exchange_messages(a, b, what):
    """Binary messages of several sizes each way, arriving unchanged."""
    for size in MESSAGE_SIZES:
        for sender, receiver, direction in ((a, b, "a -> b"), (b, a, "b -> a")):
            payload = os.urandom(size)
            await asyncio.wait_for(sender.send(payload), STEP_LIMIT)
            got = await asyncio.wait_for(receiver.recv(), STEP_LIMIT)
            check(got == payload, f"{what}: {size}-byte message {direction} differs")


async def expect_closed(client, what):
    try:
        message = await asyncio.wait_for(client.recv(), STEP_LIMIT)
    except websockets.exceptions.ConnectionClosed:
        return
    except asyncio.TimeoutError:
        raise CheckFailed(f"{what}: connection still open")
    raise CheckFailed(f"{what}: got a message instead of the close: {message!r}"[:300])


async def close_all(clients):
    for client in clients:
        try:
            await asyncio.wait_for(client.close(), 5)
        except Exception:  # already gone: nothing to close
            pass


async def owner_of(relays, endpoint, room, slot):
    """The index of the one relay on which the slot is taken (a direct join gets
    409; elsewhere 101, or 503 from a relay that is full)."""
    owners = []
    for index, relay in enumerate(relays):
        url = f"ws://127.0.0.1:{relay.port}/v1/{endpoint}/{room}/{slot}"
        status, probe = await join_status(url)
        if probe is not None:
            await close_all([probe])
        check(status in (101, 409, 503), f"direct join of instance {index}: {status}")
        if status == 409:
            owners.append(index)
    check(len(owners) == 1, f"room {room} slot {slot} taken on instances {owners}")
    return owners[0]
