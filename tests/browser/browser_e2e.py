#!/usr/bin/python3
"""Headless Chromium as the relay's client, through the shipped nginx front
over TLS: the page pair.html (served by nginx on the relay's own origin)
pairs two WebSocket clients on each endpoint, relays binary messages of
1 B to 1 MiB both ways, answers a trigger that it posts itself with fetch(),
and closes; the browser brings its own handshake (Origin, an offer of
permessage-deflate), framing and close. The front's access tickets are on, as
shipped: the test mints one per room and the page passes it in the URL. The
page library.html does the same through the client library clients/js,
imported as an ES module from the front (its @noble dependencies from its
node_modules, through an import map), and pairs encrypted, with an invitation,
with a Node peer (e2e_peer.mjs) straight on the relay: messages both ways,
then a bit flipped on the way must end the page's side as "tampered".

Usage: browser_e2e.py RELAY_EXECUTABLE DEPLOY_DIR PAGE

Chromium (Debian's /usr/bin/chromium) is driven over the DevTools protocol
with Python's websockets module; the test certificate is trusted for this
run only (--ignore-certificate-errors-spki-list names its key). Exits 0 when
the page reported success, 1 when a check failed, 77 (skipped) with the
reason when Chromium is missing or cannot start here.
"""
import asyncio
import base64
import hashlib
import itertools
import json
import os
import urllib.parse
import re
import subprocess
import sys
import time

import websockets

from relay_testing.checks import Skip, check
from relay_testing.clients import new_room
from relay_testing.clients_js import CLIENTS_JS, install_node_modules
from relay_testing.nginx import Nginx
from relay_testing.processes import START_LIMIT, Relay, read_until
from relay_testing.tickets import later, mint, new_key
from relay_testing.workspace import Environment, run_in_workspace

CHROMIUM = "/usr/bin/chromium"
PAGE_LIMIT = 120.0  # seconds for the whole page to run
DEVTOOLS_LINE = re.compile(rb"DevTools listening on (ws://\S+)")
HERE = os.path.dirname(os.path.abspath(__file__))
# The client library's own page, and the library itself, served by the front.
LIBRARY_PAGE = os.path.join(HERE, "library.html")
E2E_PEER = os.path.join(HERE, "e2e_peer.mjs")
E2E_MESSAGES = 3  # library.html's encrypted messages, echoed by the Node peer


class CannotStart(Skip):
    """Chromium is missing or does not start on this machine."""


def new_invitation():
    """An invitation's text: a room id, '.', a 32-byte key in base64url."""
    key = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
    return f"{new_room()}.{key}"


def spki_hash(cert):
    """base64 of the SHA-256 of the certificate's public key, as Chromium names it."""
    key = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", cert],
                         capture_output=True, check=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key,
                         capture_output=True, check=True, timeout=30).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def start_chromium(processes, work, cert):
    if not os.access(CHROMIUM, os.X_OK):
        raise CannotStart(f"{CHROMIUM} is missing (scripts/setup installs chromium)")
    argv = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-extensions", f"--user-data-dir={work}/profile",
            "--remote-debugging-port=0", "--host-resolver-rules=MAP localhost 127.0.0.1",
            f"--ignore-certificate-errors-spki-list={spki_hash(cert)}", "about:blank"]
    child = processes.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen = read_until(child.stderr, b"\n", time.monotonic())  # nothing yet, usually
    deadline = time.monotonic() + START_LIMIT * 2
    while time.monotonic() < deadline:
        found = DEVTOOLS_LINE.search(seen)
        if found:
            return found.group(1).decode()
        more = read_until(child.stderr, b"\n", deadline)
        if not more:
            break
        seen += more
    processes.stop(child)
    raise CannotStart(f"Chromium did not start: {seen.decode(errors='replace')[-2000:]}")


class DevTools:
    """The few DevTools protocol commands the test needs, over one WebSocket."""

    def __init__(self, connection):
        self.connection = connection
        self.ids = itertools.count(1)
        self.events = []

    async def call(self, method, session=None, **params):
        number = next(self.ids)
        message = {"id": number, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        await self.connection.send(json.dumps(message))
        while True:
            reply = json.loads(await self.connection.recv())
            if reply.get("id") == number:
                check("error" not in reply, f"DevTools {method}: {reply.get('error')}")
                return reply["result"]
            self.events.append(reply)

    async def wait_event(self, method, session):
        while True:
            for index, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    return self.events.pop(index)
            self.events.append(json.loads(await self.connection.recv()))


async def run_page(devtools_url, page_url):
    async with websockets.connect(devtools_url, max_size=None, ping_interval=None) as connection:
        tools = DevTools(connection)
        target = await tools.call("Target.createTarget", url="about:blank")
        attached = await tools.call("Target.attachToTarget", targetId=target["targetId"],
                                    flatten=True)
        session = attached["sessionId"]
        await tools.call("Page.enable", session)
        navigated = await tools.call("Page.navigate", session, url=page_url)
        check("errorText" not in navigated, f"the page did not load: {navigated}")
        await tools.wait_event("Page.loadEventFired", session)
        result = await tools.call("Runtime.evaluate", session, expression="window.relayTest",
                                  awaitPromise=True, returnByValue=True)
        check("exceptionDetails" not in result, f"the page's script failed: {result}")
        return result["result"]["value"]


async def run(env, page):
    relay = Relay(env.processes, env.executable)
    nginx = Nginx(env.processes, env.work, os.path.join(env.deploy, "nginx", "relay.conf"),
                  [relay.port], env.cert, env.key)
    # The page comes from the front itself, so it shares the relay's origin.
    nginx.extra_locations = (
        f"    location = /browser-test/pair.html {{\n"
        f"        default_type text/html;\n        alias {page};\n    }}\n"
        f"    location = /browser-test/library.html {{\n"
        f"        default_type text/html;\n        alias {LIBRARY_PAGE};\n    }}\n"
        f"    location /clients-js/ {{\n"
        f"        types {{ text/javascript js; }}\n        alias {CLIENTS_JS}/;\n    }}")
    key = new_key()
    nginx.ticket_keys = (key, key)
    await nginx.start(env.tls)
    access = {}
    for use, endpoint in (("channel", "channel"), ("rpc", "rpc"), ("trigger", "rpc")):
        room = new_room()
        access[use] = [room, mint(key, endpoint, room, "ab", later())]
    invitations = {"e2e": new_invitation(), "e2e-flip": new_invitation()}
    for use, text in invitations.items():
        access[use] = [text, mint(key, "channel", text.split(".")[0], "ab", later())]
    fragment = urllib.parse.quote(json.dumps(access))
    devtools_url = start_chromium(env.processes, env.work, env.cert)
    for name in ("pair.html", "library.html"):
        if name == "library.html":
            peer = env.processes.start(
                ["node", E2E_PEER, f"ws://127.0.0.1:{relay.port}", invitations["e2e"],
                 invitations["e2e-flip"], str(E2E_MESSAGES)], stdout=subprocess.PIPE)
        outcome = await asyncio.wait_for(
            run_page(devtools_url,
                     f"https://localhost:{nginx.port}/browser-test/{name}#{fragment}"),
            PAGE_LIMIT)
        check(isinstance(outcome, dict) and outcome.get("ok"), f"{name} reported: {outcome}")
        print(f"{name}: {outcome['userAgent']}")
        for step in outcome["steps"]:
            print(f"PASS  {step}")
    try:
        said = peer.communicate(timeout=30)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        said = "(still running)"
    check(peer.returncode == 0, f"the Node peer of the encrypted pair: {said}")
    print("PASS  the Node peer of the encrypted pair saw both as planned")


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    executable, deploy, page = (os.path.abspath(arg) for arg in argv[1:4])

    async def scenario(work, processes):
        # The page imports the library, which imports its crypto packages
        # from node_modules; the encrypted pair's other side is a Node peer.
        install_node_modules()
        await run(Environment(executable, deploy, work, processes), page)

    # nginx's workers read the page through the work directory.
    status = run_in_workspace("", scenario, mode=0o755)
    if status == 0:
        print("browser: every check passed")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
