#!/usr/bin/python3
"""Runs the shipped nginx configurations from deploy/nginx in front of real
relays and talks to them the way clients and webhooks do, over TLS.

Usage: nginx_e2e.py RELAY_EXECUTABLE DEPLOY_NGINX_DIR single|sharded [PROBE_EXECUTABLE]

  single   relay.conf in front of one relay
  sharded  sharded.conf in front of two relays, one of them stopped and
           restarted on the way

With PROBE_EXECUTABLE, vostrel-relay-probe also checks the deployment through
nginx (TLS, the test certificate) and every one of its checks must pass; its
report is printed.

The nginx configuration is the shipped file itself, with only the listen
address, the upstream addresses, the certificate and the error log directory
substituted. It is included from a main configuration shaped like Debian's
nginx.conf, which switches an access log on for the whole http block: the
shipped file must switch it off. Everything runs in a temporary directory on
loopback; every process started here is stopped at the end, on failure too.
Exits 0 when every check passed; the first failed check ends the run with
its reason.
"""
import asyncio
import json
import os
import re
import secrets
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import traceback

import websockets
import websockets.exceptions

NGINX = "/usr/sbin/nginx"
READY_LINE = b"vostrel relay ready; no asset persistence or payload logging\n"
BODY_LIMIT = 2_097_152
START_LIMIT = 15.0  # seconds for a process to come up
STEP_LIMIT = 15.0  # seconds for one network step
WHOLE_RUN_LIMIT = 200.0
START_ATTEMPTS = 5  # ports taken meanwhile by someone else
MESSAGE_SIZES = (1, 65_536, 1_048_576)
SHIPPED_PORTS = (8787, 8788)  # the upstream ports written in the shipped files


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def new_room():
    return secrets.token_urlsafe(32)  # 43 characters of A-Z a-z 0-9 - _


# ---------------------------------------------------------------- processes


class Processes:
    """Every child started by the run; stop_all() ends them whatever happened."""

    def __init__(self):
        self.children = []

    def start(self, argv, **kwargs):
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        self.children.append(child)
        return child

    @staticmethod
    def stop(child, how=signal.SIGTERM, limit=10.0):
        # Each child leads its own process group, so nginx's workers get the
        # signal too; the group is signalled only while its leader is unreaped.
        if child.poll() is not None:
            return
        try:
            os.killpg(child.pid, how)
            child.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait(timeout=limit)

    def stop_all(self):
        for child in reversed(self.children):
            try:
                self.stop(child)
            except (OSError, subprocess.TimeoutExpired) as error:
                print(f"could not stop {child.args[0]} ({child.pid}): {error}", file=sys.stderr)
            for stream in (child.stdout, child.stderr):
                if stream:
                    stream.close()


def read_until(stream, wanted, deadline):
    """Reads `stream` until `wanted` was seen, it ended or the deadline passed."""
    seen = b""
    fd = stream.fileno()
    while wanted not in seen and time.monotonic() < deadline:
        remaining = max(0.0, deadline - time.monotonic())
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        seen += chunk
    return seen


class Relay:
    def __init__(self, processes, executable, port=None):
        self.processes = processes
        self.executable = executable
        self.child = None
        self.port = port
        self.start(fixed_port=port is not None)

    def start(self, fixed_port):
        last = b""
        for _ in range(START_ATTEMPTS):
            port = self.port if fixed_port else free_port()
            child = self.processes.start(
                [self.executable, "--listen", f"127.0.0.1:{port}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            last = read_until(child.stderr, READY_LINE, time.monotonic() + START_LIMIT)
            if READY_LINE in last:
                self.child, self.port = child, port
                return
            self.processes.stop(child)
            last += child.stderr.read()
            if b"Address already in use" not in last:
                break
            time.sleep(0.5)  # a port bound by someone else, or ours not yet free
        raise CheckFailed(f"relay did not start: {last.decode(errors='replace')}")

    def stop(self):
        Processes.stop(self.child)
        check(self.child.poll() is not None, "relay did not stop")


# ---------------------------------------------------------------- nginx


def substitute(text, pattern, replacement, count, what):
    result, made = re.subn(pattern, replacement, text, flags=re.MULTILINE)
    check(made == count, f"shipped config: expected {count} {what}, found {made}")
    return result


def site_config(shipped, listen_port, relay_ports, cert, key, log_dir):
    """The shipped file with this run's addresses, certificate and log directory."""
    text = substitute(shipped, r"^(\s*)listen 443 ssl http2;",
                      rf"\1listen 127.0.0.1:{listen_port} ssl http2;", 1, "IPv4 listen line")
    text = substitute(text, r"^\s*listen \[::\]:443 ssl http2;\n", "", 1, "IPv6 listen line")
    text = substitute(text, r"^(\s*ssl_certificate)\s+\S+;", rf"\1 {cert};", 1, "certificate")
    text = substitute(text, r"^(\s*ssl_certificate_key)\s+\S+;", rf"\1 {key};", 1,
                      "certificate key")
    text = substitute(text, r"^(\s*error_log) /var/log/nginx/(\S+) emerg;",
                      rf"\1 {log_dir}/\2 emerg;", 1, "error log at level emerg")
    ports = dict(zip(SHIPPED_PORTS, relay_ports))
    upstream_lines = len(relay_ports) if len(relay_ports) == 1 else 2 * len(relay_ports)

    def upstream(match):
        shipped_port = int(match.group(2))
        check(shipped_port in ports, f"shipped config: unexpected upstream port {shipped_port}")
        return f"{match.group(1)}127.0.0.1:{ports[shipped_port]}"

    return substitute(text, r"^(\s*server )127\.0\.0\.1:(\d+)", upstream, upstream_lines,
                      "upstream server lines")


def main_config(work, site_file):
    """Shaped like Debian's /etc/nginx/nginx.conf: an access log for everything."""
    user = "user root;\n" if os.geteuid() == 0 else ""  # workers must reach `work`
    temp = "\n".join(f"    {kind}_temp_path {work}/{kind}_temp;"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""{user}worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{
    worker_connections 256;
}}
http {{
    default_type application/octet-stream;
    access_log {work}/access.log;
{temp}
    include {site_file};
}}
"""


class Nginx:
    def __init__(self, processes, work, shipped_file, relay_ports, cert, key):
        self.processes = processes
        self.work = work
        with open(shipped_file) as f:
            self.shipped = f.read()
        self.relay_ports = relay_ports
        self.cert, self.key = cert, key
        self.child = None
        self.port = None

    def write_config(self, port):
        site_file = os.path.join(self.work, "site.conf")
        with open(site_file, "w") as f:
            f.write(site_config(self.shipped, port, self.relay_ports, self.cert, self.key,
                                self.work))
        main_file = os.path.join(self.work, "nginx.conf")
        with open(main_file, "w") as f:
            f.write(main_config(self.work, site_file))
        return main_file

    def command(self, main_file, *extra):
        return [NGINX, "-p", self.work + "/", "-e", os.path.join(self.work, "startup.log"),
                "-c", main_file, *extra]

    def syntax_check(self):
        main_file = self.write_config(free_port())
        result = subprocess.run(self.command(main_file, "-t"), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=START_LIMIT)
        check(result.returncode == 0,
              f"nginx -t refused the config: {result.stderr.decode(errors='replace')}")

    async def start(self, tls):
        last = ""
        for _ in range(START_ATTEMPTS):
            port = free_port()
            main_file = self.write_config(port)
            with open(os.path.join(self.work, "stderr.log"), "wb") as stderr:
                child = self.processes.start(self.command(main_file, "-g", "daemon off;"),
                                             stdout=subprocess.DEVNULL, stderr=stderr)
            deadline = time.monotonic() + START_LIMIT
            while child.poll() is None and time.monotonic() < deadline:
                try:
                    status, _, body = await https(port, tls, "GET", "/health", limit=2.0)
                    if status == 200 and body == b"ok":
                        self.child, self.port = child, port
                        return
                except (OSError, asyncio.TimeoutError, ssl.SSLError, CheckFailed):
                    pass
                await asyncio.sleep(0.1)
            self.processes.stop(child)
            last = self.startup_messages()
            if "Address already in use" not in last:
                break
        raise CheckFailed(f"nginx did not come up: {last}")

    def startup_messages(self):
        text = ""
        for name in ("stderr.log", "startup.log", "error.log"):
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f.read()
        return text

    def stop(self):
        # Graceful first: whatever it logs on the way out is part of the check.
        Processes.stop(self.child, signal.SIGQUIT, limit=5.0)


# ---------------------------------------------------------------- clients


async def https(port, tls, method, path, body=b"", headers=None, limit=STEP_LIMIT):
    """One HTTP/1.1 request over TLS to nginx: (status, headers, body)."""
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


async def join(url, tls=None):
    async def connect():
        return await websockets.connect(url, ssl=tls, max_size=64 * 1024 * 1024,
                                        open_timeout=STEP_LIMIT, close_timeout=2,
                                        ping_interval=None)

    return await asyncio.wait_for(connect(), STEP_LIMIT + 1)


async def join_status(url, tls=None):
    """101 and the open connection, or the refusal's status and None."""
    try:
        return 101, await join(url, tls)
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


class Proxy:
    """The relay paths as seen through nginx."""

    def __init__(self, port, tls):
        self.port, self.tls = port, tls

    def ws_url(self, endpoint, room, slot):
        return f"wss://127.0.0.1:{self.port}/v1/{endpoint}/{room}/{slot}"

    async def pair(self, endpoint, room):
        a = await join(self.ws_url(endpoint, room, "a"), self.tls)
        b = await join(self.ws_url(endpoint, room, "b"), self.tls)
        for client, slot in ((a, "a"), (b, "b")):
            await expect_text(client, "peer-ready", f"{endpoint} room, slot {slot}")
        return a, b

    async def trigger(self, room, body, limit=STEP_LIMIT + 20):
        path = f"/v1/persona/{room}/vault-7/persona-3/automation/trigger"
        headers = {"Authorization": "Bearer hook-token", "Content-Type": "application/json"}
        return await https(self.port, self.tls, "POST", path, body, headers, limit=limit)


def hook_body(hook, size=None):
    """{"hook": hook}, padded with a second member to exactly `size` bytes."""
    body = json.dumps({"hook": hook}, separators=(",", ":")).encode()
    if size is None:
        return body
    frame = json.dumps({"hook": hook, "pad": ""}, separators=(",", ":")).encode()
    padding = size - len(frame)
    check(padding >= 0, "padding below zero")
    return frame[:-2] + b"x" * padding + b'"}'


async def answer_trigger(client, answer, hook):
    """Plays the rpc client in slot "a": one envelope in, `answer` out (None: never)."""
    envelope = await asyncio.wait_for(client.recv(), STEP_LIMIT + 5)
    check(isinstance(envelope, bytes), f"envelope sent as text: {envelope!r}"[:300])
    request = json.loads(envelope)["request"]
    expected = {"asset": "persona-3", "id": hook, "op": "persona_automation_trigger",
                "source": "webhook", "token": "hook-token", "vault": "vault-7"}
    check(request == expected, f"envelope request {request!r}"[:300])
    if answer is not None:
        await client.send(json.dumps(answer).encode())


# Through the proxy: what the client in slot "a" answers, what the webhook gets.
TRIGGER_CASES = (
    ({"ok": True, "result": {"ran": "hook-1"}}, 200),
    ({"ok": False, "error": {"code": "LOCKED", "message": "vault locked"}}, 423),
)


async def answered_trigger(proxy, client, room, body, hook, answer, expected_status):
    """A trigger whose envelope the client answers: what the webhook got. When the
    webhook got the answer's status, the client has seen and checked the envelope."""
    answering = asyncio.ensure_future(answer_trigger(client, answer, hook))
    try:
        status, fields, answer_body = await proxy.trigger(room, body)
        if status == expected_status:
            await asyncio.wait_for(answering, STEP_LIMIT)
    finally:
        answering.cancel()
    return status, fields, answer_body


async def check_triggers(proxy, client, room):
    for index, (answer, status) in enumerate(TRIGGER_CASES):
        hook = f"hook-{index}"
        got_status, fields, body = await answered_trigger(proxy, client, room, hook_body(hook),
                                                          hook, answer, status)
        check(got_status == status and json.loads(body) == answer,
              f"trigger answered {got_status} {body[:200]!r}, expected {status} {answer!r}")
        check(fields.get("content-type") == "application/json",
              f"trigger answer content type {fields.get('content-type')!r}")


async def check_http2_trigger(proxy, client, room, cert):
    """Webhooks may come over HTTP/2 (curl): nginx hands them on over HTTP/1.1."""
    answer = {"ok": True, "result": "over h2"}
    answering = asyncio.ensure_future(answer_trigger(client, answer, "h2"))
    curl = await asyncio.create_subprocess_exec(
        "curl", "--http2", "--silent", "--show-error", "--max-time", str(STEP_LIMIT + 5),
        "--cacert", cert, "--write-out", "\n%{http_code} %{http_version}",
        "-H", "Authorization: Bearer hook-token", "-H", "Content-Type: application/json",
        "--data-binary", hook_body("h2").decode(),
        f"https://127.0.0.1:{proxy.port}/v1/persona/{room}/vault-7/persona-3/automation/trigger",
        stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(curl.communicate(), STEP_LIMIT + 10)
    finally:
        if curl.returncode is None:
            curl.kill()
            await curl.wait()
        answering.cancel()
    body, _, status = out.decode().rpartition("\n")
    check(status == "200 2" and json.loads(body or "null") == answer,
          f"trigger over HTTP/2: {status!r} {body[:200]!r} {err.decode()[:200]!r}")


async def check_body_limit(proxy, client, room):
    """nginx's "2m" is the relay's limit to the byte: the largest body goes through."""
    status, _, body = await answered_trigger(proxy, client, room, hook_body("limit", BODY_LIMIT),
                                             "limit", {"ok": True}, 200)
    check(status == 200, f"a {BODY_LIMIT}-byte trigger body got {status} {body[:200]!r}")
    status, _, body = await proxy.trigger(room, hook_body("limit", BODY_LIMIT + 1))
    check(status == 413 and b"nginx" in body,
          f"a {BODY_LIMIT + 1}-byte body: expected nginx's own 413, got {status} {body[:200]!r}")


async def check_plain_http(proxy):
    cases = (("/health", 200, b"ok"), ("/v1/unknown", 404, None), ("/", 404, None))
    for path, status, body in cases:
        got_status, _, got_body = await https(proxy.port, proxy.tls, "GET", path)
        check(got_status == status and (body is None or got_body == body),
              f"GET {path}: {got_status} {got_body[:100]!r}, expected {status} {body!r}")


PROBE_LIMIT = 90.0  # seconds for a whole probe run


def run_probe(env, port, *extra):
    """vostrel-relay-probe through nginx: (exit status, report). The URL names
    the certificate's host; --connect sends the connections to nginx."""
    argv = [env.probe, f"https://localhost:{port}", "--connect", f"127.0.0.1:{port}",
            "--cacert", env.cert, "--timeout", "5", *extra]
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=PROBE_LIMIT)
    return result.returncode, result.stdout.decode(errors="replace") + \
        result.stderr.decode(errors="replace")


def check_probe(env, port):
    if not env.probe:
        return
    status, report = run_probe(env, port, "--idle", "2")
    print(report, end="")
    check(status == 0 and "FAIL" not in report and "SKIP" not in report,
          f"the probe found a problem in the shipped configuration:\n{report}")


def check_no_request_logged(work, rooms):
    """No access log at all, and no error log line naming a room."""
    access_log = os.path.join(work, "access.log")
    check(not os.path.exists(access_log) or os.path.getsize(access_log) == 0,
          "nginx wrote an access log")
    for name in os.listdir(work):
        if name.endswith(".log"):
            with open(os.path.join(work, name), "rb") as f:
                text = f.read()
            for room in rooms:
                check(room.encode() not in text, f"nginx logged a room id in {name}")
                check(b"/v1/" not in text, f"nginx logged a relay path in {name}")


# ---------------------------------------------------------------- runs


async def run_single(env):
    relay = Relay(env.processes, env.executable)
    nginx = Nginx(env.processes, env.work, os.path.join(env.deploy, "relay.conf"), [relay.port],
                  env.cert, env.key)
    nginx.syntax_check()
    await nginx.start(env.tls)
    proxy = Proxy(nginx.port, env.tls)
    rooms = {endpoint: new_room() for endpoint in ("channel", "rpc")}
    clients = []
    try:
        await check_plain_http(proxy)
        check_probe(env, nginx.port)
        for endpoint, room in rooms.items():
            a, b = await proxy.pair(endpoint, room)
            clients += [a, b]
            await exchange_messages(a, b, f"{endpoint} room")
            await asyncio.wait_for(await a.ping(b"probe"), STEP_LIMIT)
        trigger_room = new_room()
        rooms["trigger"] = trigger_room
        answerer = await join(proxy.ws_url("rpc", trigger_room, "a"), env.tls)
        clients.append(answerer)
        await check_triggers(proxy, answerer, trigger_room)
        await check_http2_trigger(proxy, answerer, trigger_room, env.cert)
        await check_body_limit(proxy, answerer, trigger_room)
    finally:
        await close_all(clients)
    nginx.stop()
    check_no_request_logged(env.work, rooms.values())


PER_INSTANCE_PAIRED = 3  # rpc rooms paired on each instance; one more for triggers


async def owner_of(relays, endpoint, room, slot):
    """The index of the one relay on which the slot is taken (a direct join gets 409)."""
    owners = []
    for index, relay in enumerate(relays):
        status, probe = await join_status(f"ws://127.0.0.1:{relay.port}/v1/{endpoint}/{room}/{slot}")
        if probe is not None:
            await close_all([probe])
        check(status in (101, 409), f"direct join of instance {index}: {status}")
        if status == 409:
            owners.append(index)
    check(len(owners) == 1, f"room {room} slot {slot} taken on instances {owners}")
    return owners[0]


async def place_rooms(proxy, relays):
    """Slot "a" clients through nginx until each instance holds 1 + PER_INSTANCE_PAIRED rooms."""
    wanted = 1 + PER_INSTANCE_PAIRED
    placed = [[] for _ in relays]  # per instance: (room, client in slot a)
    for _ in range(60):
        if all(len(rooms) == wanted for rooms in placed):
            return placed
        room = new_room()
        client = await join(proxy.ws_url("rpc", room, "a"), proxy.tls)
        owner = await owner_of(relays, "rpc", room, "a")
        if len(placed[owner]) < wanted:
            placed[owner].append((room, client))
        else:
            await close_all([client])
    raise CheckFailed(f"rooms did not spread over the instances: {[len(r) for r in placed]}")


async def run_sharded(env):
    relays = [Relay(env.processes, env.executable) for _ in SHIPPED_PORTS]
    nginx = Nginx(env.processes, env.work, os.path.join(env.deploy, "sharded.conf"),
                  [relay.port for relay in relays], env.cert, env.key)
    nginx.syntax_check()
    await nginx.start(env.tls)
    proxy = Proxy(nginx.port, env.tls)
    clients, all_rooms = [], []
    try:
        await check_plain_http(proxy)
        check_probe(env, nginx.port)

        # Rooms on both instances: the first of each instance answers triggers,
        # the others get their second client and relay messages both ways.
        placed = await place_rooms(proxy, relays)
        trigger_rooms, paired = [], []
        for instance, rooms in enumerate(placed):
            all_rooms += [room for room, _ in rooms]
            clients += [client for _, client in rooms]
            trigger_rooms.append(rooms[0])
            for room, a in rooms[1:]:
                b = await join(proxy.ws_url("rpc", room, "b"), proxy.tls)
                clients.append(b)
                for client, slot in ((a, "a"), (b, "b")):
                    await expect_text(client, "peer-ready", f"rpc room, slot {slot}")
                check(await owner_of(relays, "rpc", room, "b") == instance,
                      "the clients of one room reached different instances")
                paired.append((instance, room, a, b))
        for instance, room, a, b in paired:
            await exchange_messages(a, b, f"rpc room on instance {instance}")

        # A channel room is placed the same way: both clients on one instance.
        channel_room = new_room()
        all_rooms.append(channel_room)
        a, b = await proxy.pair("channel", channel_room)
        clients += [a, b]
        await exchange_messages(a, b, "channel room")
        await owner_of(relays, "channel", channel_room, "a")
        await owner_of(relays, "channel", channel_room, "b")

        # Triggers reach the instance that holds the room (elsewhere: 503).
        for room, answerer in trigger_rooms:
            await check_triggers(proxy, answerer, room)
        await check_body_limit(proxy, trigger_rooms[0][1], trigger_rooms[0][0])

        # Instance 1 stops while a trigger waits on it.
        stopped = 1
        room, answerer = trigger_rooms[stopped]
        waiting = asyncio.ensure_future(proxy.trigger(room, hook_body("pending")))
        await answer_trigger(answerer, None, "pending")
        relays[stopped].stop()
        status, _, _ = await asyncio.wait_for(waiting, STEP_LIMIT)
        check(status == 502, f"trigger pending on the stopped instance: {status}, expected 502")
        await expect_closed(answerer, "trigger client of the stopped instance")
        for instance, room, a, b in paired:
            if instance == stopped:
                await expect_closed(a, "slot a on the stopped instance")
                await expect_closed(b, "slot b on the stopped instance")
            else:
                await exchange_messages(a, b, "rpc room on the instance still running")
        room, answerer = trigger_rooms[1 - stopped]
        await check_triggers(proxy, answerer, room)

        # Its rooms fail while it is down, and none moves to the other instance,
        # not even after nginx has seen it fail.
        lost = [room for instance, room, _, _ in paired if instance == stopped]
        for attempt in range(2):
            status, client = await join_status(proxy.ws_url("rpc", lost[0], "a"), proxy.tls)
            if client is not None:
                clients.append(client)
            check(status == 502, f"join {attempt} of a room of the stopped instance: {status}")
            status, _, _ = await proxy.trigger(trigger_rooms[stopped][0], hook_body("down"))
            check(status == 502, f"trigger {attempt} to the stopped instance: {status}")
        for _ in range(2):  # round robin over both: one of them is down
            status, _, body = await https(proxy.port, proxy.tls, "GET", "/health")
            check((status, body) == (200, b"ok"), f"health with one instance down: {status}")

        # Back on the same address, it takes its rooms again.
        relays[stopped] = Relay(env.processes, env.executable, relays[stopped].port)
        for room in lost:
            a, b = await proxy.pair("rpc", room)
            clients += [a, b]
            await exchange_messages(a, b, "rpc room after the restart")
            check(await owner_of(relays, "rpc", room, "a") == stopped,
                  "a room moved to another instance after the restart")
    finally:
        await close_all(clients)
    nginx.stop()
    check_no_request_logged(env.work, all_rooms)


class Environment:
    def __init__(self, executable, deploy, work, processes, probe=None):
        self.executable, self.deploy, self.work = executable, deploy, work
        self.probe = probe
        self.processes = processes
        self.cert = os.path.join(work, "cert.pem")
        self.key = os.path.join(work, "key.pem")
        result = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", self.key, "-out", self.cert],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        check(result.returncode == 0, f"openssl: {result.stderr.decode(errors='replace')}")
        self.tls = ssl.create_default_context(cafile=self.cert)


def main(argv):
    if len(argv) not in (4, 5) or argv[3] not in ("single", "sharded"):
        print(__doc__, file=sys.stderr)
        return 2
    executable, deploy, layout = argv[1:4]
    probe = os.path.abspath(argv[4]) if len(argv) == 5 else None
    if not os.access(NGINX, os.X_OK):
        print(f"FAIL: {NGINX} is missing (scripts/setup installs nginx)", file=sys.stderr)
        return 1
    processes = Processes()
    with tempfile.TemporaryDirectory(prefix="relay-nginx-") as work:
        os.chmod(work, 0o700)
        try:
            env = Environment(os.path.abspath(executable), os.path.abspath(deploy), work,
                              processes, probe)
            run = run_single if layout == "single" else run_sharded
            asyncio.run(asyncio.wait_for(run(env), WHOLE_RUN_LIMIT))
        except CheckFailed as failure:
            print(f"FAIL ({layout}): {failure}", file=sys.stderr)
            return 1
        except Exception:  # a step that ran out of time, a connection that failed...
            print(f"FAIL ({layout}):\n{traceback.format_exc()}", file=sys.stderr)
            return 1
        finally:
            processes.stop_all()
    print(f"nginx {layout}: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
