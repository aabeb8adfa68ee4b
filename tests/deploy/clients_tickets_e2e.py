#!/usr/bin/python3
"""The client libraries through the shipped nginx front with access tickets
on, as it comes, over TLS, in front of the real relay:

- C++: vostrel-relay-send-file sends a file between two clients that each pass
  one ticket for both slots (--ticket); without a ticket it ends "refused 403"
  with the front's text; vostrel-relay-answer-triggers holds slot "a" with its
  ticket and answers a trigger (which takes none).
- JavaScript: clients/js/test/front.test.js with Node's test runner (pairing
  with slot "auto" and one ticket, the front's 403s and their reasons, a
  responder whose ticket comes from a function).

Usage: clients_tickets_e2e.py RELAY DEPLOY_DIR SEND_FILE ANSWER_TRIGGERS
Exits 0 when every check passed, 1 when one failed, 77 (skipped) when Node.js
or npm is missing (the C++ checks have run by then).
"""
import asyncio
import filecmp
import json
import os
import sys
import time

from relay_testing.checks import check
from relay_testing.clients import https, new_room
from relay_testing.clients_js import CLIENTS_JS, install_node_modules
from relay_testing.nginx import Nginx
from relay_testing.processes import Relay
from relay_testing.tickets import later, mint, new_key
from relay_testing.workspace import Environment, run_in_workspace

PROGRAM_LIMIT = 60  # seconds for each program run
FILE_BYTES = 3 << 20


async def program(argv, env, limit=PROGRAM_LIMIT):
    child = await asyncio.create_subprocess_exec(
        *argv, env=env, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out, err = await asyncio.wait_for(child.communicate(), limit)
    return child.returncode, out.decode(errors="replace"), err.decode(errors="replace")


async def check_send_file(send_file, env, base, key, work):
    room = new_room()
    ticket = mint(key, "channel", room, "ab", later())
    source, target = os.path.join(work, "in.bin"), os.path.join(work, "out.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(FILE_BYTES))
    receiver = asyncio.ensure_future(
        program([send_file, "--ticket", ticket, base, room, "receive", target], env))
    await asyncio.sleep(0.2)
    sender = await program([send_file, "--ticket", ticket, base, room, "send", source], env)
    received = await receiver
    check(sender[0] == 0 and received[0] == 0,
          f"send-file with a ticket: sender {sender}, receiver {received}")
    check(filecmp.cmp(source, target, shallow=False), "send-file: the file arrived changed")
    print(f"PASS  C++ send-file, one ticket for both slots: {received[1].strip()}")

    status, _, err = await program([send_file, base, new_room(), "send", source], env)
    check(status == 1 and "join: refused 403 ticket missing" in err,
          f"send-file without a ticket: {status} {err!r}")
    print("PASS  C++ send-file without a ticket: join: refused 403 ticket missing")


async def check_answer_triggers(answer_triggers, env, base, key, nginx, tls):
    room = new_room()
    ticket = mint(key, "rpc", room, "a", later())
    child = await asyncio.create_subprocess_exec(
        answer_triggers, "--ticket", ticket, base, room, "cpp-token", "1", env=env,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        line = await asyncio.wait_for(child.stdout.readline(), PROGRAM_LIMIT)
        check(line == b"ready\n", f"answer-triggers with a ticket: {line!r}")
        status, _, body = await https(
            nginx.port, tls, "POST", f"/v1/persona/{room}/vault-7/persona-3/automation/trigger",
            b'{"hook":"nightly"}', {"Authorization": "Bearer cpp-token"})
        check((status, body) == (200, b'{"hook":"nightly","ok":true,"vault":"vault-7"}'),
              f"trigger to the C++ responder: {status} {body!r}")
        check(await asyncio.wait_for(child.wait(), PROGRAM_LIMIT) == 0,
              "answer-triggers did not end after its one trigger")
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
    print("PASS  C++ answer-triggers, its ticket for slot a: a trigger without one answered 200")


async def check_node(env, base, key):
    install_node_modules()
    channel, rpc = new_room(), new_room()
    front = {
        "base": base,
        "channel": [channel, mint(key, "channel", channel, "ab", later())],
        "rpc": [rpc, mint(key, "rpc", rpc, "a", later())],
        "expired": mint(key, "channel", channel, "ab", int(time.time()) - 1),
    }
    status, out, err = await program(
        ["node", "--test", "--test-timeout=15000", os.path.join(CLIENTS_JS, "test", "front.test.js")],
        dict(env, RELAY_FRONT=json.dumps(front)))
    summary = [line for line in out.splitlines() if line.startswith(("# pass", "# fail", "# skip"))]
    check(status == 0 and "# pass 3" in out, f"Node through the front: {status}\n{out}\n{err}")
    print(f"PASS  JavaScript through the front: {', '.join(summary)}")


async def run(env, send_file, answer_triggers):
    relay = Relay(env.processes, env.executable)
    nginx = Nginx(env.processes, env.work, os.path.join(env.deploy, "nginx", "relay.conf"),
                  [relay.port], env.cert, env.key)
    key = new_key()
    nginx.ticket_keys = (key, key)
    await nginx.start(env.tls)
    base = f"https://localhost:{nginx.port}"
    # Both libraries trust the test's certificate through the platform's own
    # variables: OpenSSL's default paths (C++) and Node's extra CA file.
    programs_env = dict(os.environ, SSL_CERT_FILE=env.cert, NODE_EXTRA_CA_CERTS=env.cert)
    await check_send_file(send_file, programs_env, base, key, env.work)
    await check_answer_triggers(answer_triggers, programs_env, base, key, nginx, env.tls)
    await check_node(programs_env, base, key)


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    executable, deploy, send_file, answer_triggers = (os.path.abspath(arg) for arg in argv[1:5])

    async def scenario(work, processes):
        await run(Environment(executable, deploy, work, processes), send_file, answer_triggers)

    status = run_in_workspace("", scenario, programs=(send_file, answer_triggers))
    if status == 0:
        print("clients through a ticketed front: every check passed")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
