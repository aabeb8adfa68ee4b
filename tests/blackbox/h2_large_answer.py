#!/usr/bin/python3
"""A legal large trigger answer on an HTTP/2 connection whose client keeps the
protocol's default 65,535-byte windows must not stall the connection's other
streams: while the answer is being taken, slowly or not at all, a new
/health stream is answered 200 and an upload already running on another
stream is taken whole and answered.

Two clients: one that never acknowledges the answer's data, one that
acknowledges every DATA frame at once. Against the real executable.
Usage: h2_large_answer.py RELAY_EXECUTABLE
"""
import asyncio
import socket
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import websockets

from relay_testing.checks import CheckFailed, check
from relay_testing.clients import STEP_LIMIT, new_room
from relay_testing.processes import Processes, Relay

ANSWER = b'{"ok":true,"data":"' + b"x" * (5 * 1024 * 1024) + b'"}'
UPLOAD = 1_572_864


class Client:
    """An HTTP/2 client by prior knowledge, driven by hand from one thread."""

    def __init__(self, port, acknowledge):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=STEP_LIMIT)
        self.acknowledge = acknowledge
        self.connection = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.connection.initiate_connection()
        self.flush()
        self.status = {}
        self.data = {}
        self.reset = {}
        self.ended = set()

    def flush(self):
        out = self.connection.data_to_send()
        if out:
            self.socket.sendall(out)

    def pump(self, wait=0.05):
        """Reads what has arrived (at most `wait` seconds for it) and handles it."""
        self.socket.settimeout(wait)
        try:
            chunk = self.socket.recv(65536)
        except socket.timeout:
            return
        finally:
            self.socket.settimeout(STEP_LIMIT)
        check(chunk, "the relay ended the connection")
        for event in self.connection.receive_data(chunk):
            if isinstance(event, h2.events.ResponseReceived):
                self.status[event.stream_id] = dict(event.headers)[":status"]
            elif isinstance(event, h2.events.DataReceived):
                self.data[event.stream_id] = self.data.get(event.stream_id, 0) + len(event.data)
                if self.acknowledge:
                    self.connection.acknowledge_received_data(event.flow_controlled_length,
                                                              event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.reset[event.stream_id] = event.error_code
            elif isinstance(event, h2.events.StreamEnded):
                self.ended.add(event.stream_id)
        self.flush()

    def until(self, condition, what):
        deadline = time.monotonic() + STEP_LIMIT
        while not condition():
            check(time.monotonic() < deadline, f"timed out waiting for {what}")
            self.pump()

    def request(self, method, path, headers=(), end=True):
        stream = self.connection.get_next_available_stream_id()
        self.connection.send_headers(stream, [(":method", method), (":scheme", "http"),
                                              (":authority", "relay"), (":path", path),
                                              *headers], end_stream=end)
        self.flush()
        return stream

    def upload_some(self, stream, sent, total):
        """Sends what the windows allow of a body of `total` bytes; returns the new count."""
        window = min(self.connection.local_flow_control_window(stream), total - sent)
        while window > 0:
            piece = min(window, self.connection.max_outbound_frame_size)
            sent += piece
            window -= piece
            self.connection.send_data(stream, b"y" * piece, end_stream=sent == total)
        self.flush()
        return sent


async def slot_a(port, room, ready, done):
    """The rpc client in slot "a": answers the one trigger with ANSWER."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/v1/rpc/{room}/a",
                                  max_size=None, open_timeout=STEP_LIMIT) as a:
        ready.set()
        await asyncio.wait_for(a.recv(), STEP_LIMIT)
        await a.send(ANSWER)
        while not done.is_set():
            await asyncio.sleep(0.05)


def scenario(port, acknowledge):
    room = new_room()
    ready, done = threading.Event(), threading.Event()
    responder = threading.Thread(target=lambda: asyncio.run(slot_a(port, room, ready, done)))
    responder.start()
    try:
        check(ready.wait(STEP_LIMIT), "slot a did not join")
        client = Client(port, acknowledge)
        trigger_path = f"/v1/persona/{room}/vault/persona/automation/trigger"
        upload_path = f"/v1/persona/{new_room()}/vault/persona/automation/trigger"
        # An upload starts (its answer, 401 for want of a token, comes once it
        # is whole), then the trigger whose answer is large.
        upload = client.request("POST", upload_path, [("content-length", str(UPLOAD))], end=False)
        sent = client.upload_some(upload, 0, UPLOAD)
        trigger = client.request("POST", trigger_path, [("authorization", "Bearer t")], end=False)
        body = b'{"hook":"h"}'
        client.until(lambda: client.connection.local_flow_control_window(trigger) >= len(body),
                     "window for the trigger's body")
        client.connection.send_data(trigger, body, end_stream=True)
        client.flush()
        client.until(lambda: trigger in client.status, "the trigger's answer")
        check(client.status[trigger] == "200", f"trigger answered {client.status[trigger]}")

        health = client.request("GET", "/health")
        client.until(lambda: health in client.status or health in client.reset, "/health")
        check(client.status.get(health) == "200",
              f"/health during a large answer: {client.status.get(health)}, "
              f"reset {client.reset.get(health)}")

        deadline = time.monotonic() + STEP_LIMIT
        while sent < UPLOAD or upload not in client.status:
            check(time.monotonic() < deadline,
                  f"the upload stalled at {sent} of {UPLOAD} bytes")
            client.pump()
            sent = client.upload_some(upload, sent, UPLOAD)
        check(client.status[upload] == "401", f"upload answered {client.status[upload]}")
        if acknowledge:
            client.until(lambda: trigger in client.ended, "the whole answer")
            check(client.data[trigger] == len(ANSWER),
                  f"answer of {client.data[trigger]} bytes, not {len(ANSWER)}")
        client.socket.close()
    finally:
        done.set()
        responder.join(STEP_LIMIT)


def main(executable):
    processes = Processes()
    try:
        relay = Relay(processes, executable)
        for acknowledge in (False, True):
            scenario(relay.port, acknowledge)
            print(f"acknowledging={acknowledge}: /health 200, upload whole, answer taken")
        check(relay.child.poll() is None, "the relay died")
    except CheckFailed as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        processes.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
