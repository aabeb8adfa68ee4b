#!/usr/bin/python3
"""The C++ client library's example programs against the real executable:
vostrel-relay-send-file sends a 40 MiB file between two clients (more than a
message may hold, in a burst the relay would end unpaced), byte for byte; and
vostrel-relay-answer-triggers answers two triggers, one with the right token
(200, its answer) and one with a wrong token (401 UNAUTHORIZED), then exits.

Usage: client_examples.py RELAY SEND_FILE ANSWER_TRIGGERS
Exits 0 when everything held, 1 otherwise."""
import filecmp
import os
import secrets
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

READY = b"vostrel relay ready; no asset persistence or payload logging\n"
LIMIT = 60  # seconds for each program


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_relay(executable):
    port = free_port()
    relay = subprocess.Popen([executable, "--listen", f"127.0.0.1:{port}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert relay.stderr.readline() == READY, "the relay did not start"
    return relay, f"http://127.0.0.1:{port}"


def post(base, room, token):
    request = urllib.request.Request(
        f"{base}/v1/persona/{room}/vault-7/persona-3/automation/trigger",
        data=b'{"hook":"nightly"}', headers={"Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def send_file(base, program, work):
    source, target = os.path.join(work, "in.bin"), os.path.join(work, "out.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(40 << 20))
    room = secrets.token_urlsafe(32)
    receiver = subprocess.Popen([program, base, room, "receive", target], stdout=subprocess.PIPE)
    time.sleep(0.2)
    sender = subprocess.run([program, base, room, "send", source], capture_output=True,
                            timeout=LIMIT)
    out, _ = receiver.communicate(timeout=LIMIT)
    assert sender.returncode == 0, f"sender: {sender.returncode} {sender.stderr.decode()}"
    assert receiver.returncode == 0, f"receiver: {receiver.returncode}"
    assert filecmp.cmp(source, target, shallow=False), "the file differs"
    print(sender.stdout.decode().strip())
    print(out.decode().strip())


def answer_triggers(base, program):
    room = secrets.token_urlsafe(32)
    responder = subprocess.Popen([program, base, room, "s3cret", "2"], stdout=subprocess.PIPE)
    assert responder.stdout.readline() == b"ready\n", "the responder did not join"
    answered = post(base, room, "s3cret")
    assert answered == (200, '{"hook":"nightly","ok":true,"vault":"vault-7"}'), answered
    refused = post(base, room, "wrong")
    assert refused[0] == 401 and '"UNAUTHORIZED"' in refused[1], refused
    out, _ = responder.communicate(timeout=LIMIT)
    assert responder.returncode == 0, f"responder: {responder.returncode}"
    assert out.decode().split("\n")[:2] == ["answered nightly", "unauthorized nightly"], out
    print("responder: 200 with the right token, 401 with a wrong one")


def main(relay_executable, send_program, answer_program):
    relay, base = start_relay(relay_executable)
    try:
        with tempfile.TemporaryDirectory() as work:
            send_file(base, send_program, work)
        answer_triggers(base, answer_program)
    finally:
        relay.kill()
        relay.wait()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(main(*sys.argv[1:4]))
    except AssertionError as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)
