#!/usr/bin/python3
"""The packing fleet's own metrics and alerts, end to end: deploy/haproxy/
packing.cfg as shipped (tickets on, TLS on loopback) in front of two real
relays, its Prometheus exporter scraped every second by a real Prometheus
(Debian's) with deploy/prometheus's rules loaded, all on loopback.

Usage: metrics_e2e.py RELAY_EXECUTABLE DEPLOY_DIR

Traffic: strangers refused for their tickets (and two requests refused
otherwise), every channel room of the fleet paired, new channel rooms refused
by a full fleet, rpc rooms with a trigger waiting each, then one instance
stopped, which ends its rooms and gives its waiting triggers HAProxy's 502.

Checked through Prometheus's HTTP API: the series an operator needs exist,
with each instance's sessions, the ticket refusals, the relay's refusals and
HAProxy's 502s counted exactly; the recorded figures agree; the alerts that
this traffic should raise fire (the instance down among them) and no other;
and no label or value anywhere (the exporter's text, every series and alert
Prometheus holds, HAProxy's output) contains a room id or ticket of the run.
The rules' hold times (`for:`) are set to 0 here, so that the alerts fire
within the run's seconds; promtool's tests (DeployMetrics.rules_test) check
them as shipped. Before all this, packing.cfg's main frontend is checked to
answer by itself (`http-request return`, counted as intercepted requests)
only with its ticket refusals, which is what makes that count theirs.
"""
import asyncio
import http.client
import json
import os
import re
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

from relay_testing.checks import CheckFailed, check
from relay_testing.clients import (
    STEP_LIMIT, close_all, expect_text, https, join_status, new_room, owner_of, source_address)
from relay_testing.fronts import Proxy, check_no_request_logged
from relay_testing.haproxy import HAPROXY, HAProxy, section
from relay_testing.processes import START_ATTEMPTS, START_LIMIT, Processes, Relay, free_port
from relay_testing.tickets import later, mint, new_key
from relay_testing.triggers import answer_trigger, hook_body
from relay_testing.workspace import Environment, run_in_workspace

PROMETHEUS = "/usr/bin/prometheus"
RULES = "prometheus/vostrel-relay-fleet.rules.yml"
JOB = "vostrel-relay-haproxy"
CHANNEL_ROOMS, RPC_ROOMS = 4, 8  # per instance
TICKET_REFUSALS = 40  # over 6 a minute: the spike alert's floor, in a fresh Prometheus
FULL_REFUSALS = 8  # over one a minute: the refusal alert's floor
RPC_PLACED = 14  # 7 per instance: 7 triggers lost, over the 502 alert's floor of 5
ALERT_LIMIT = 30.0  # seconds for the alerts to settle once the instance is stopped
ROOM_ID_LIKE = re.compile(r"[A-Za-z0-9_-]{43}")
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def check_intercepts_are_ticket_refusals(packing):
    """haproxy_frontend_intercepted_requests_total of the main frontend counts
    its `http-request return`, redirect, auth and service rules, stats and
    monitor-uri: there, only the ticket refusals."""
    lines = section(packing, "frontend vostrel_relay")
    check(lines, "packing.cfg: no frontend vostrel_relay")
    returns = 0
    for line in lines:
        words = line.split()
        if words[:2] == ["http-request", "return"]:
            check(re.match(r'http-request return status 403 content-type text/plain '
                           r'string "ticket [^"]*\\n" if ticket_access ticketed ', line),
                  f"packing.cfg: a return that is no ticket refusal, counted as one: {line}")
            returns += 1
        check("use-service" not in words and words[0] not in ("stats", "monitor-uri", "redirect")
              and words[:2] not in (["http-request", "redirect"], ["http-request", "auth"]),
              f"packing.cfg: a rule that HAProxy counts with the ticket refusals: {line}")
    check(returns > 0, "packing.cfg: no ticket refusal")


def test_rules(deploy):
    """The shipped rules with every hold time set to 0."""
    with open(os.path.join(deploy, RULES)) as f:
        text = f.read()
    alerts = len(re.findall(r"^\s+- alert: ", text, flags=re.MULTILINE))
    text, held = re.subn(r"^(\s+for:) \S+$", r"\1 0s", text, flags=re.MULTILINE)
    check(alerts > 0 and held == alerts, f"{RULES}: {alerts} alerts, {held} hold times")
    return text


class Prometheus:
    def __init__(self, processes, work, rules, target):
        self.processes, self.work = processes, work
        os.makedirs(work)
        self.rules = os.path.join(work, "rules.yml")
        with open(self.rules, "w") as f:
            f.write(rules)
        self.config = os.path.join(work, "prometheus.yml")
        # As deploy/README.md's job, every second.
        with open(self.config, "w") as f:
            json.dump({"global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                       "rule_files": [self.rules],
                       "scrape_configs": [{"job_name": JOB, "params": {"no-maint": [""]},
                                           "static_configs": [{"targets": [target]}]}]}, f)
        self.port = None

    def log(self):
        with open(os.path.join(self.work, "prometheus.log"), "rb") as f:
            return f.read()

    async def start(self):
        for _ in range(START_ATTEMPTS):
            port = free_port()
            with open(os.path.join(self.work, "prometheus.log"), "ab") as log:
                child = self.processes.start(
                    [PROMETHEUS, f"--config.file={self.config}",
                     f"--storage.tsdb.path={os.path.join(self.work, 'data')}",
                     f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=log)
            deadline = time.monotonic() + START_LIMIT
            while child.poll() is None and time.monotonic() < deadline:
                try:
                    if await asyncio.to_thread(self.get, "/-/ready", port=port):
                        self.port = port
                        return
                except (OSError, http.client.HTTPException):
                    pass  # not listening yet, or not ready (503)
                await asyncio.sleep(0.1)
            Processes.stop(child)
            if b"address already in use" not in self.log():
                break
        raise CheckFailed(f"prometheus did not come up: {self.log()[-2000:].decode()}")

    def get(self, path, params=None, port=None):
        url = f"http://127.0.0.1:{port or self.port}{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params, doseq=True)
        with NO_PROXY.open(url, timeout=5) as answer:
            return answer.read()

    async def api(self, path, params=None):
        body = json.loads(await asyncio.to_thread(self.get, path, params))
        check(body.get("status") == "success", f"prometheus {path} {params}: {body}")
        return body["data"]

    async def query(self, expr):
        """{labels without __name__, as sorted items: value}"""
        result = (await self.api("/api/v1/query", {"query": expr}))["result"]
        return {tuple(sorted((name, value) for name, value in sample["metric"].items()
                             if name != "__name__")): float(sample["value"][1])
                for sample in result}

    async def by(self, expr, label):
        return {dict(labels).get(label): value
                for labels, value in (await self.query(expr)).items()}

    async def firing(self):
        alerts = (await self.api("/api/v1/alerts"))["alerts"]
        return sorted((alert["labels"]["alertname"],
                       alert["labels"].get("proxy", ""), alert["labels"].get("server", ""))
                      for alert in alerts if alert["state"] == "firing")

    async def settle(self, what, fetch, expected, limit=STEP_LIMIT):
        """Polls fetch() (a scrape and an evaluation every second) until it
        gives `expected`."""
        deadline = time.monotonic() + limit
        while True:
            try:
                got = await fetch()
            except (OSError, http.client.HTTPException) as error:  # said once, not fatal
                got = f"no answer from prometheus ({error!r})"
            if got == expected:
                return
            if time.monotonic() > deadline:
                raise CheckFailed(f"{what}: {got}, expected {expected}")
            await asyncio.sleep(0.25)


async def start_front(env, relays, key):
    work = os.path.join(env.work, "haproxy")
    os.makedirs(work)
    front = HAProxy(env.processes, work, os.path.join(env.deploy, "haproxy", "packing.cfg"),
                    [relay.port for relay in relays], env.cert, env.key)
    front.peer_name, front.peers = "front1", [("front1", free_port())]
    front.ticket_keys = (key, key)
    front.syntax_check()
    await front.start(env.tls)
    check(front.metrics_port, "packing.cfg: no metrics listener on 127.0.0.1:8405")
    return front


def exporter_text(front, path="/metrics"):
    """(status, body) of a GET to HAProxy's metrics listener."""
    try:
        with NO_PROXY.open(f"http://127.0.0.1:{front.metrics_port}{path}", timeout=5) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as refusal:
        return refusal.code, refusal.read()


async def refuse_tickets(proxy, key, seen):
    """Strangers refused 403 for their tickets, in the ways the front tells
    apart; and two requests refused otherwise (not counted with them)."""
    for index in range(TICKET_REFUSALS):
        room = new_room()
        seen["rooms"].append(room)
        ticket = (None, "v1.rpc.a.1.short", mint(new_key(), "rpc", room, "a", later()),
                  mint(key, "rpc", room, "a", 1), mint(key, "rpc", new_room(), "a", later()))[
            index % 5]
        path = f"/v1/rpc/{room}/a"
        if ticket is not None:
            seen["tickets"].append(ticket)
            path += f"?ticket={ticket}"
        status, _, body = await https(proxy.port, proxy.tls, "GET", path)
        check(status == 403 and body.startswith(b"ticket "), f"a stranger got {status} {body!r}")
    for path, expected in (("/v1/unknown", 404), ("/", 404)):
        status, _, _ = await https(proxy.port, proxy.tls, "GET", path)
        check(status == expected, f"GET {path}: {status}")


class Clients:
    """Ticketed WebSocket clients, each from a loopback address of its own
    (HAProxy's per-address limits count addresses)."""

    def __init__(self, proxy, key, seen):
        self.proxy, self.key, self.seen = proxy, key, seen
        self.open = []

    def url(self, endpoint, room, slot):
        ticket = mint(self.key, endpoint, room, slot, later())
        self.seen["tickets"].append(ticket)
        return self.proxy.ws_url(endpoint, room, slot) + f"?ticket={ticket}"

    async def join(self, endpoint, room, slot):
        self.seen["rooms"].append(room)
        status, client = await join_status(self.url(endpoint, room, slot), self.proxy.tls,
                                           source_address(len(self.open) + 1))
        if client is not None:
            self.open.append(client)
        return status, client


async def fill_channel(clients, instances):
    """A pair in every channel room of the fleet; then new rooms refused."""
    for index in range(CHANNEL_ROOMS * instances):
        room = new_room()
        _, a = await clients.join("channel", room, "a")
        _, b = await clients.join("channel", room, "b")
        check(a and b, f"channel room {index}: a handshake refused before the fleet was full")
        await expect_text(a, "peer-ready", f"channel room {index}, slot a")
        await expect_text(b, "peer-ready", f"channel room {index}, slot b")
    for _ in range(FULL_REFUSALS):
        status, _ = await clients.join("channel", new_room(), "a")
        check(status == 503, f"a channel room in a full fleet: {status}, expected the relay's 503")


async def place_rpc(clients, relays):
    """rpc rooms with a client in slot a: {instance index: [(room, client)]}."""
    placed = {index: [] for index in range(len(relays))}
    for _ in range(RPC_PLACED):
        room = new_room()
        status, client = await clients.join("rpc", room, "a")
        check(status == 101, f"an rpc room: {status}")
        placed[await owner_of(relays, "rpc", room, "a")].append((room, client))
    return placed


async def lose_triggers(proxy, relay, rooms):
    """A trigger waits on each room of the instance; the instance stops: each
    gets HAProxy's 502."""
    triggers = [asyncio.ensure_future(proxy.trigger(room, hook_body(f"hook-{index}")))
                for index, (room, _) in enumerate(rooms)]
    try:
        for index, (_, client) in enumerate(rooms):
            await answer_trigger(client, None, f"hook-{index}")  # the envelope: it waits
        relay.stop()
        statuses = [status for status, _, _ in await asyncio.gather(*triggers)]
    finally:
        for trigger in triggers:
            trigger.cancel()
    check(statuses == [502] * len(rooms), f"triggers on the stopped instance: {statuses}")


def check_no_room_or_ticket(where, text, seen):
    for room in seen["rooms"]:
        check(room not in text, f"{where}: a room id")
    for ticket in seen["tickets"]:
        check(ticket not in text and ticket.rpartition(".")[2] not in text,
              f"{where}: a ticket")


async def check_everything_clean(prometheus, front, seen):
    """No room id or ticket in the exporter's text, in any series or alert
    Prometheus holds (no label value there even looks like one), or in what
    HAProxy and Prometheus wrote."""
    status, text = await asyncio.to_thread(exporter_text, front)
    check(status == 200, f"the exporter: {status}")
    check_no_room_or_ticket("the exporter's text", text.decode(), seen)
    series = await prometheus.api("/api/v1/series", {"match[]": '{__name__=~".+"}',
                                                     "start": "0"})
    names = {labels["__name__"] for labels in series}
    check({"haproxy_server_current_sessions", "vostrel_relay:connections:sum", "ALERTS"} <= names,
          f"prometheus's series lack some of those checked: {len(series)} series")
    for labels in series:
        for name, value in labels.items():
            check(name == "__name__" or not ROOM_ID_LIKE.search(value),
                  f"a series label looks like a room id or a MAC: {labels}")
    check_no_room_or_ticket("prometheus's series", json.dumps(series), seen)
    alerts = await prometheus.api("/api/v1/alerts")
    check_no_room_or_ticket("prometheus's alerts", json.dumps(alerts), seen)
    check_no_room_or_ticket("prometheus's log", prometheus.log().decode(errors="replace"), seen)
    check_no_room_or_ticket("haproxy's output", front.logs().decode(errors="replace"), seen)
    check_no_request_logged(front, seen["rooms"])


async def check_series(prometheus, servers):
    """The figures an operator needs, per instance of each room backend."""
    for metric, matcher in (("haproxy_server_current_sessions", ""),
                            ("haproxy_server_retry_warnings_total", ""),
                            ("haproxy_server_status", ',state="UP"'),
                            ("haproxy_server_check_status", ',state="L7OK"'),
                            ("haproxy_server_http_responses_total", ',code="5xx"')):
        for proxy in ("vostrel_relay_rpc", "vostrel_relay_channel", "vostrel_relay_any"):
            selector = f'{metric}{{proxy="{proxy}"{matcher}}}'
            got = sorted(await prometheus.by(selector, "server"))
            check(got == servers, f"{selector}: series for {got}, expected {servers}")
    for metric in ('haproxy_frontend_intercepted_requests_total{proxy="vostrel_relay"}',
                   'haproxy_backend_http_responses_total{proxy="vostrel_relay_rpc",code="5xx"}'):
        check(len(await prometheus.query(metric)) == 1, f"{metric}: no series")


async def scenario(env):
    with open(os.path.join(env.deploy, "haproxy", "packing.cfg")) as f:
        check_intercepts_are_ticket_refusals(f.read())
    relays = [Relay(env.processes, env.executable) for _ in range(2)]
    key = new_key()
    front = await start_front(env, relays, key)
    status, _ = await asyncio.to_thread(exporter_text, front, "/")
    check(status == 404, f"the metrics listener answered / with {status}")
    prometheus = Prometheus(env.processes, os.path.join(env.work, "prometheus"),
                            test_rules(env.deploy), f"127.0.0.1:{front.metrics_port}")
    await prometheus.start()
    try:
        await traffic_and_checks(env, relays, key, front, prometheus)
    except BaseException:
        # What Prometheus said (scrapes, rule evaluations), for the failure.
        print(prometheus.log()[-3000:].decode(errors="replace"), file=sys.stderr)
        raise


async def traffic_and_checks(env, relays, key, front, prometheus):
    await prometheus.settle("the exporter scraped", lambda: prometheus.by(f'up{{job="{JOB}"}}',
                                                                          "job"), {JOB: 1.0})
    servers = [f"relay{index + 1}" for index in range(len(relays))]
    await check_series(prometheus, servers)

    proxy = Proxy(front, env.tls)
    seen = {"rooms": [], "tickets": []}
    clients = Clients(proxy, key, seen)
    try:
        await refuse_tickets(proxy, key, seen)
        await fill_channel(clients, len(relays))
        placed = await place_rpc(clients, relays)
        rpc_sessions = {servers[index]: float(len(rooms)) for index, rooms in placed.items()}
        channel_sessions = {server: 2.0 * CHANNEL_ROOMS for server in servers}
        await prometheus.settle(
            "rpc sessions per instance",
            lambda: prometheus.by('haproxy_server_current_sessions{proxy="vostrel_relay_rpc"}',
                                  "server"), rpc_sessions)
        await prometheus.settle(
            "channel sessions per instance",
            lambda: prometheus.by('haproxy_server_current_sessions{proxy="vostrel_relay_channel"}',
                                  "server"), channel_sessions)
        await prometheus.settle(
            "connections and capacity (recorded)",
            lambda: prometheus.by('vostrel_relay:connections:sum / '
                                  'vostrel_relay:connection_capacity:sum', "proxy"),
            {"vostrel_relay_channel": 1.0,
             "vostrel_relay_rpc": RPC_PLACED / (2 * RPC_ROOMS * len(relays))})
        await prometheus.settle(
            "ticket refusals",
            lambda: prometheus.by('haproxy_frontend_intercepted_requests_total'
                                  '{proxy="vostrel_relay"}', "proxy"),
            {"vostrel_relay": float(TICKET_REFUSALS)})
        await prometheus.settle(
            "the relay's refusals that reached a client",
            lambda: prometheus.query('sum by (proxy) (haproxy_server_http_responses_total'
                                     '{proxy=~"vostrel_relay_.*",code="5xx"})'),
            {(("proxy", "vostrel_relay_any"),): 0.0,
             (("proxy", "vostrel_relay_channel"),): float(FULL_REFUSALS),
             (("proxy", "vostrel_relay_rpc"),): 0.0})
        retries = await prometheus.by('sum by (proxy) (haproxy_server_retry_warnings_total)',
                                      "proxy")
        check(retries.get("vostrel_relay_channel", 0) >= FULL_REFUSALS
              and retries.get("vostrel_relay_rpc", 0) == 0,
              f"503s tried on another instance: {retries}")

        # One instance stops with triggers waiting on it.
        victim = max(placed, key=lambda index: len(placed[index]))
        lost = len(placed[victim])
        await lose_triggers(proxy, relays[victim], placed[victim])
        await prometheus.settle(
            "HAProxy's own 5xx",
            lambda: prometheus.by('sum by (proxy) (haproxy_backend_http_responses_total'
                                  '{proxy=~"vostrel_relay_.*",code="5xx"}) - sum by (proxy) '
                                  '(haproxy_server_http_responses_total'
                                  '{proxy=~"vostrel_relay_.*",code="5xx"})', "proxy"),
            {"vostrel_relay_any": 0.0, "vostrel_relay_channel": 0.0,
             "vostrel_relay_rpc": float(lost)})
        # What this traffic raises: the stopped instance; the channel rooms,
        # all in use on the instance left and refused before; HAProxy's 502s
        # to the lost triggers; the ticket refusals, new in this Prometheus.
        expected = sorted([
            ("VostrelRelayInstanceDown", "vostrel_relay_any", servers[victim]),
            ("VostrelRelayFleetNearlyFull", "vostrel_relay_channel", ""),
            ("VostrelRelayRoomsRefused", "vostrel_relay_channel", ""),
            ("VostrelRelayFront502", "vostrel_relay_rpc", ""),
            ("VostrelRelayTicketRefusalsSpiking", "vostrel_relay", ""),
        ])
        await prometheus.settle("firing alerts", prometheus.firing, expected, ALERT_LIMIT)
        await check_everything_clean(prometheus, front, seen)
    finally:
        await close_all(clients.open)
    print(f"PASS  metrics: {TICKET_REFUSALS} ticket refusals, {FULL_REFUSALS} rooms refused by a "
          f"full fleet, {lost} triggers lost with an instance, sessions per instance, all as "
          f"HAProxy's exporter gave them to Prometheus; alerts fired: "
          f"{', '.join(name for name, _, _ in expected)}; no room id or ticket in any metric")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2

    async def run(work, processes):
        env = Environment(os.path.abspath(argv[1]), os.path.abspath(argv[2]), work, processes)
        await scenario(env)

    return run_in_workspace("", run, [HAPROXY, PROMETHEUS], limit=100)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
