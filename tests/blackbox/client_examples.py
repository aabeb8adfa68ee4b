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
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from relay_testing.checks import CheckFailed
from relay_testing.clients import new_room
from relay_testing.processes import Processes, Relay

LIMIT = 60  # seconds for each program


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
    room = new_room()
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
    room = new_room()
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
    processes = Processes()
    try:
        relay = Relay(processes, relay_executable)
        base = f"http://127.0.0.1:{relay.port}"
        with tempfile.TemporaryDirectory() as work:
            send_file(base, send_program, work)
        answer_triggers(base, answer_program)
    finally:
        processes.stop_all()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(main(*sys.argv[1:4]))
    except (AssertionError, CheckFailed) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)
