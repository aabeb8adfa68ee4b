"""What the deployment tests share: the relays and fronts they start, the
clients and webhooks they play, and the checks they make through a front.

A front (nginx, Caddy, HAProxy) runs from its shipped configuration file with
only the addresses, the certificate and the places of its logs filled in by
the test (front_*.py). Everything runs in a temporary directory on loopback;
every process started is stopped at the end, on failure too.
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

READY_LINE = b"vostrel relay ready; no asset persistence or payload logging\n"
BODY_LIMIT = 2_097_152
START_LIMIT = 15.0  # seconds for a process to come up
STEP_LIMIT = 15.0  # seconds for one network step
WHOLE_RUN_LIMIT = 200.0
START_ATTEMPTS = 5  # ports taken meanwhile by someone else
SKIPPED = 77  # exit status of a test that cannot run here (CTest's SKIP_RETURN_CODE)
MESSAGE_SIZES = (1, 65_536, 1_048_576)
SHIPPED_PORTS = (8787, 8788)  # the upstream ports written in the shipped files


class CheckFailed(Exception):
    pass


class Skip(Exception):
    """The test cannot run on this machine; the message says why."""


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
        # Each child leads its own process group, so a front's workers get the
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


def haproxy_keys_text(current, previous):
    """HAProxy's ticket keys file, as `vostrel-relay-ticket front-keys haproxy`
    writes it (ticket_snippets.py checks that the two agree)."""
    return (f"global\n    set-var proc.vostrel_ticket_key str({current})\n"
            f"    set-var proc.vostrel_ticket_previous_key str({previous})\n")


def nginx_keys_text(current, previous):
    """nginx's ticket keys file, as `vostrel-relay-ticket front-keys nginx` writes it."""
    return (f'set $vostrel_ticket_key "{current}";\n'
            f'set $vostrel_ticket_previous_key "{previous}";\n')


def substitute(text, pattern, replacement, count, what):
    """`pattern` replaced exactly `count` times in a shipped file, or the check fails."""
    result, made = re.subn(pattern, replacement, text, flags=re.MULTILINE)
    check(made == count, f"shipped config: expected {count} {what}, found {made}")
    return result


class Front:
    """A proxy in front of relays, started from its shipped configuration.

    Subclasses name the program and fill in the configuration. Every shipped
    front answers 502 for an instance that does not run (503 is the relay's)."""

    name = ""
    program = ""
    stop_signal = signal.SIGTERM
    # Access tickets: None switches them off the documented way; (current key,
    # previous key), each the base64 of 32 bytes, switches them on.
    ticket_keys = None

    def __init__(self, processes, work, shipped_file, relay_ports, cert, key):
        self.processes = processes
        self.work = work
        self.shipped_file = shipped_file
        with open(shipped_file) as f:
            self.shipped = f.read()
        self.relay_ports = relay_ports
        self.cert, self.key = cert, key
        self.child = None
        self.port = None

    # What each front provides.
    def write_config(self, port):
        """Writes this run's configuration; returns its path."""
        raise NotImplementedError

    def check_command(self, config):
        raise NotImplementedError

    def run_command(self, config):
        raise NotImplementedError

    def environment(self):
        return None

    def reload(self):
        """Reads the configuration again with this run's ticket keys; connections
        already open stay."""
        raise NotImplementedError

    def owns_refusal(self, body):
        """Whether a 413's body is the front's own (not the relay's)."""
        return True

    def check_quiet(self):
        """Checks of the front's own logging beyond check_no_request_logged."""

    def relay_port(self, shipped_port):
        """This run's relay for an upstream port written in the shipped file."""
        ports = dict(zip(SHIPPED_PORTS, self.relay_ports))
        check(shipped_port in ports, f"shipped config: unexpected upstream port {shipped_port}")
        return ports[shipped_port]

    def upstreams(self, text, pattern, per_port):
        """The shipped upstream lines (`pattern` with the prefix in group 1 and
        the shipped port in group 2) pointed at this run's relays."""
        def upstream(match):
            return f"{match.group(1)}127.0.0.1:{self.relay_port(int(match.group(2)))}"

        return substitute(text, pattern, upstream, per_port * len(self.relay_ports),
                          "upstream server lines")

    def syntax_check(self):
        config = self.write_config(free_port())
        result = subprocess.run(self.check_command(config), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=START_LIMIT, env=self.environment())
        check(result.returncode == 0, f"{self.name} refused the config: "
              f"{(result.stdout + result.stderr).decode(errors='replace')}")

    async def start(self, tls, port=None):
        """Starts the front on `port` (a free one when None) and waits until it
        answers /health over TLS."""
        last = ""
        fixed = port
        for _ in range(START_ATTEMPTS):
            port = fixed or free_port()
            config = self.write_config(port)
            with open(os.path.join(self.work, "front-output.log"), "ab") as output:
                child = self.processes.start(self.run_command(config), stdout=output,
                                             stderr=output, env=self.environment())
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
            last = self.logs().decode(errors="replace")
            if "address already in use" not in last.lower():
                break
        raise CheckFailed(f"{self.name} did not come up: {last}")

    def logs(self):
        """Everything the front wrote: its output and every log file."""
        text = b""
        for name in sorted(os.listdir(self.work)):
            if name.endswith(".log"):
                with open(os.path.join(self.work, name), "rb") as f:
                    text += f.read()
        return text

    def stop(self):
        # Graceful first: whatever it logs on the way out is part of the check.
        Processes.stop(self.child, self.stop_signal, limit=5.0)


# ---------------------------------------------------------------- clients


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


class Proxy:
    """The relay paths as seen through a front."""

    def __init__(self, front, tls):
        self.front, self.port, self.tls = front, front.port, tls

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
    """Webhooks may come over HTTP/2 (curl): the front hands them on over HTTP/1.1."""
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
    """The front's limit is the relay's to the byte: the largest body goes through,
    one byte more is refused by the front itself."""
    status, _, body = await answered_trigger(proxy, client, room, hook_body("limit", BODY_LIMIT),
                                             "limit", {"ok": True}, 200)
    check(status == 200, f"a {BODY_LIMIT}-byte trigger body got {status} {body[:200]!r}")
    status, _, body = await proxy.trigger(room, hook_body("limit", BODY_LIMIT + 1))
    check(status == 413 and proxy.front.owns_refusal(body),
          f"a {BODY_LIMIT + 1}-byte body: expected the front's own 413, got {status} "
          f"{body[:200]!r}")


async def check_plain_http(proxy):
    cases = (("/health", 200, b"ok"), ("/v1/unknown", 404, None), ("/", 404, None))
    for path, status, body in cases:
        got_status, _, got_body = await https(proxy.port, proxy.tls, "GET", path)
        check(got_status == status and (body is None or got_body == body),
              f"GET {path}: {got_status} {got_body[:100]!r}, expected {status} {body!r}")




PROBE_LIMIT = 90.0  # seconds for a whole probe run


def run_probe(env, port, *extra):
    """vostrel-relay-probe through a front: (exit status, report). The URL names
    the certificate's host; --connect sends the connections to the front."""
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




def check_no_request_logged(front, rooms):
    """No line the front wrote names a room or a relay path."""
    front.check_quiet()
    text = front.logs()
    for room in rooms:
        check(room.encode() not in text, f"{front.name} logged a room id")
    check(b"/v1/" not in text, f"{front.name} logged a relay path")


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


def run_in_workspace(label, scenario, programs=(), limit=WHOLE_RUN_LIMIT, mode=0o700):
    """Runs the coroutine function `scenario(work, processes)` in a fresh
    temporary directory within `limit` seconds, stops every process it started
    whatever happened, and returns the exit status: 0, 1 after printing the
    failure, or SKIPPED after printing why."""
    failed = f"FAIL ({label})" if label else "FAIL"
    for program in programs:
        if not os.access(program, os.X_OK):
            print(f"{failed}: {program} is missing (scripts/setup installs it)", file=sys.stderr)
            return 1
    processes = Processes()
    with tempfile.TemporaryDirectory(prefix="relay-e2e-") as work:
        os.chmod(work, mode)
        try:
            asyncio.run(asyncio.wait_for(scenario(work, processes), limit))
        except Skip as reason:
            print(f"SKIP: {reason}", file=sys.stderr)
            return SKIPPED
        except CheckFailed as failure:
            print(f"{failed}: {failure}", file=sys.stderr)
            return 1
        except Exception:  # a step that ran out of time, a process that did not start...
            print(f"{failed}:\n{traceback.format_exc()}", file=sys.stderr)
            return 1
        finally:
            processes.stop_all()
    return 0
