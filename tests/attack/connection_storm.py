#!/usr/bin/python3
"""A storm of connections, then calm: once they have all ended, the relay must
be about as small as a fresh instance (the memory the connections used goes
back to the system).

Directly: N plain connections, half of them with half a request head sent,
held open together, then closed. Through nginx (--through-nginx): the same
clients send complete request heads of trigger requests with half their body
to a cleartext nginx that streams bodies to the relay as the shipped recipe
does (HTTP/1.1 upstream, no request buffering; without its per-address
limits), so the relay holds N upstream connections waiting for bodies.

Usage: connection_storm.py RELAY_EXECUTABLE [--connections N] [--through-nginx]
With PYTHONPATH=tests/support (the shared helpers, tests/support/relay_testing).
Prints resident memory at rest, at the peak and after the storm; exit 0 when
the relay is back within --slack-mib of where it started.
"""
import argparse
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from relay_testing.checks import SKIPPED, CheckFailed, check
from relay_testing.clients import new_room
from relay_testing.measure import descriptors, rss_kib
from relay_testing.processes import Processes, Relay, free_port

SETTLE_LIMIT = 10.0

NGINX_CONF = """
daemon off;
worker_processes 1;
worker_rlimit_nofile {files};
error_log {work}/error.log emerg;
pid {work}/nginx.pid;
events {{ worker_connections {slots}; }}
http {{
    access_log off;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://127.0.0.1:{relay};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_request_buffering off;
            proxy_buffering off;
        }}
    }}
}}
"""


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        check(time.monotonic() < deadline, f"timed out waiting for {what}")
        time.sleep(0.05)


def raise_own_descriptor_limit(wanted):
    """False when this process (and the relay and nginx it starts, which
    inherit its limit) may not have `wanted` descriptors."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))  # as root
            return True
        except (ValueError, OSError):
            print(f"SKIP: {wanted} descriptors needed, the hard limit is {hard}")
            return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    return True


def start_nginx(processes, work, relay_port, connections):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    port = free_port()
    for folder in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    config = os.path.join(work, "nginx.conf")
    with open(config, "w") as out:
        out.write(NGINX_CONF.format(files=2 * connections + 150, slots=4 * connections,
                                    work=work, port=port,
                                    relay=relay_port))
    processes.start([nginx, "-c", config, "-e", os.path.join(work, "error.log")],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: connectable(port), 10, "nginx")
    return port


def connectable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def storm(port, connections, relay_pid, expected_fds, through_nginx):
    """Opens the connections, waits until the relay holds them, returns them."""
    room = new_room()
    head = b"GET /health HTTP/1.1\r\nHost: relay\r\nX-Half: "
    body_head = (f"POST /v1/persona/{room}/v/p/automation/trigger HTTP/1.1\r\nHost: relay\r\n"
                 "Authorization: Bearer t\r\nContent-Length: 1000\r\n\r\n").encode() + b"{" * 500
    held = []
    for i in range(connections):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if through_nginx:
            s.sendall(body_head)
        elif i % 2:
            s.sendall(head)
        held.append(s)
    wait_for(lambda: descriptors(relay_pid) >= expected_fds, 90,
             f"the relay to hold {connections} connections")
    return held


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("relay")
    parser.add_argument("--connections", type=int, default=10_000)
    parser.add_argument("--through-nginx", action="store_true")
    parser.add_argument("--slack-mib", type=float, default=8.0)
    args = parser.parse_args()
    if args.through_nginx:
        # nginx holds two descriptors per connection (the client's and the
        # relay's): as many as its limit allows.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY:
            args.connections = min(args.connections, (hard - 200) // 2)
    if not raise_own_descriptor_limit(args.connections + 200):
        return SKIPPED
    if args.through_nginx and not (shutil.which("nginx") or os.path.exists("/usr/sbin/nginx")):
        print("SKIP: nginx is not installed")
        return SKIPPED

    processes = Processes()
    work = tempfile.mkdtemp(prefix="relay-storm-")
    try:
        relay = Relay(processes, args.relay)
        pid = relay.child.pid
        port = relay.port
        if args.through_nginx:
            port = start_nginx(processes, work, relay.port, args.connections)
        # At rest: a fresh instance that has answered a request.
        socket.create_connection(("127.0.0.1", relay.port)).close()
        time.sleep(0.3)
        fds_at_rest = descriptors(pid)
        at_rest = rss_kib(pid)

        held = storm(port, args.connections, pid, fds_at_rest + args.connections,
                     args.through_nginx)
        peak = rss_kib(pid)
        for s in held:
            s.close()
        del held
        wait_for(lambda: descriptors(pid) <= fds_at_rest + 2, 60, "the connections to end")
        deadline = time.monotonic() + SETTLE_LIMIT
        after = rss_kib(pid)
        while after > at_rest + args.slack_mib * 1024 and time.monotonic() < deadline:
            time.sleep(0.2)
            after = rss_kib(pid)
        print(f"{'through nginx' if args.through_nginx else 'directly'}: "
              f"{args.connections} connections; resident memory at rest {at_rest / 1024:.1f} MiB, "
              f"with them open {peak / 1024:.1f} MiB, after they ended {after / 1024:.1f} MiB")
        check(relay.child.poll() is None, "the relay died")
        check(after <= at_rest + args.slack_mib * 1024,
              f"the relay kept {(after - at_rest) / 1024:.1f} MiB after the storm "
              f"(more than {args.slack_mib} MiB above a fresh instance)")
    except CheckFailed as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        processes.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
