#!/usr/bin/python3
"""Runs vostrel-relay-probe against deliberately broken nginx fronts: the
shipped configurations with one mistake each, as operators make them. The
probe must fail the check that covers the mistake and name its cause.

Usage: probe_fronts.py RELAY_EXECUTABLE PROBE_EXECUTABLE DEPLOY_NGINX_DIR CASE

Cases (each edits one line of the shipped file):
  no-upgrade     relay.conf without `proxy_set_header Upgrade $http_upgrade;`
  body-1m        relay.conf with `client_max_body_size 1m;`
  uri-hash       sharded.conf hashing on the whole URI instead of the room id
  short-timeout  relay.conf with a 2 s proxy read timeout on the WebSocket
                 paths; the probe runs with --idle 4
  no-http2       relay.conf listening without `http2`
  tickets-off    relay.conf with its access tickets off (the include of the
                 keys left out); the probe runs with --ticket-key

Everything runs on loopback in a temporary directory and is stopped at the
end, as in front_e2e.py, with the same processes, nginx and certificate
(tests/support/relay_testing).
Exits 0 when the probe caught the mistake as expected.
"""
import base64
import json
import os
import sys

from relay_testing.checks import check
from relay_testing.fronts import substitute
from relay_testing.nginx import NGINX, Nginx
from relay_testing.probe import run_probe
from relay_testing.processes import Relay
from relay_testing.workspace import Environment, run_in_workspace


class Case:
    def __init__(self, shipped, instances, edit, replacement, check_name, cause_parts,
                 probe_args=(), listen_edit=None, unedited=False):
        self.shipped = shipped
        self.instances = instances
        self.edit = edit
        self.replacement = replacement
        self.check_name = check_name
        self.cause_parts = cause_parts  # any of them names the cause
        self.probe_args = probe_args
        self.listen_edit = listen_edit  # (old, new) in the listen line, after the test's own edits
        self.unedited = unedited  # the mistake is the way the test runs every front


class EditedNginx(Nginx):
    """nginx whose site file gets one more edit after the addresses are filled in
    (the listen line is the test's own, so it cannot be edited before)."""

    def __init__(self, listen_edit, *args):
        super().__init__(*args)
        self.listen_edit = listen_edit

    def write_config(self, port):
        main_file = super().write_config(port)
        if self.listen_edit:
            site_file = os.path.join(self.work, "site.conf")
            with open(site_file) as f:
                text = f.read()
            edited = text.replace(*self.listen_edit)
            check(edited != text, "the listen line was not edited")
            with open(site_file, "w") as f:
                f.write(edited)
        return main_file


CASES = {
    "no-upgrade": Case("relay.conf", 1, r"^\s*proxy_set_header Upgrade \$http_upgrade;\n", "",
                       "pair-channel", ("proxy_set_header Upgrade",)),
    "body-1m": Case("relay.conf", 1, r"client_max_body_size 2m;", "client_max_body_size 1m;",
                    "body-limit", ("client_max_body_size 2m",)),
    "uri-hash": Case("sharded.conf", 2, r"hash \$relay_room consistent;",
                     "hash $request_uri consistent;", "sharding",
                     ("reached different instances", "reached an instance without the room")),
    "short-timeout": Case("relay.conf", 1, r"proxy_read_timeout 3700s;",
                          "proxy_read_timeout 2s;", "idle-rpc", ("proxy_read_timeout 3700s",),
                          ("--idle", "4")),
    "no-http2": Case("relay.conf", 1, "", "", "health-http2", ("listen 443 ssl http2",),
                     listen_edit=(" ssl http2;", " ssl;")),
    # Every front here runs with tickets off, as Nginx does without keys.
    "tickets-off": Case("relay.conf", 1, "", "", "access", ("turn its access tickets on",),
                        ("--ticket-key", "{work}/probe.key"), unedited=True),
}


async def run_case(env, case):
    relays = [Relay(env.processes, env.executable) for _ in range(case.instances)]
    with open(os.path.join(env.deploy, case.shipped)) as f:
        shipped = f.read()
    # Only the first match: the WebSocket location's timeout, not the trigger path's.
    if not case.edit:
        broken = shipped
    elif case.edit.startswith("^"):
        broken = substitute(shipped, case.edit, case.replacement, 1, "line to break")
    else:
        broken = shipped.replace(case.edit.replace("\\", ""), case.replacement, 1)
    check(broken != shipped or case.listen_edit or case.unedited, "the edit changed nothing")
    broken_file = os.path.join(env.work, "broken-" + case.shipped)
    with open(broken_file, "w") as f:
        f.write(broken)
    nginx = EditedNginx(case.listen_edit, env.processes, env.work, broken_file,
                        [r.port for r in relays], env.cert, env.key)
    nginx.syntax_check()
    await nginx.start(env.tls)
    with open(os.path.join(env.work, "probe.key"), "w") as f:
        f.write(base64.b64encode(os.urandom(32)).decode() + "\n")
    status, output = run_probe(env, nginx.port, "--json",
                               *(arg.format(work=env.work) for arg in case.probe_args))
    nginx.stop()
    check(status == 1, f"probe exit status {status}, expected 1:\n{output}")
    report = json.loads(output)
    checks = {c["name"]: c for c in report["checks"]}
    found = checks.get(case.check_name)
    check(found is not None, f"no check {case.check_name} in {output}")
    check(found["status"] == "fail", f"{case.check_name} did not fail: {found}")
    check(any(part in found["cause"] for part in case.cause_parts),
          f"{case.check_name} named another cause: {found['cause']!r}")
    # The report up to the failures that matter, for the log.
    for c in report["checks"]:
        if c["status"] != "pass":
            cause = f" -- {c['cause']}" if c["cause"] else ""
            print(f"{c['status'].upper()}  {c['name']}  {c['detail']}{cause}")


def main(argv):
    if len(argv) != 5 or argv[4] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    executable, probe, deploy, name = argv[1:5]

    async def scenario(work, processes):
        env = Environment(os.path.abspath(executable), os.path.abspath(deploy), work,
                          processes, os.path.abspath(probe))
        await run_case(env, CASES[name])

    status = run_in_workspace(name, scenario, [NGINX])
    if status == 0:
        print(f"broken front {name}: the probe caught it")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
