"""What the Python tests share: the relays, fronts and other processes they
start, the clients and webhooks they play, access tickets, measurements of a
running process, and the checks they make. One module per job:

  checks       CheckFailed, Skip, check, the skipped exit status
  paths        where this repository's parts are
  processes    free ports, child processes stopped whatever happens, a relay
  measure      a process's memory, CPU, descriptors; percentiles
  clients      room ids, WebSocket clients, HTTPS requests through a front
  tickets      keys and tickets, as the fronts check them
  triggers     the webhook's trigger through a front, answered by slot "a"
  fronts       a front run from its shipped file (Front), the relay seen
               through it (Proxy); nginx, haproxy and caddy, one each
  probe        vostrel-relay-probe through a front
  workspace    a test's environment and run, in a temporary directory
  clients_js   clients/js and its node_modules

CTest puts this package's parent (tests/support) on PYTHONPATH for every
Python test; a test or a script that uses it, run by hand, needs the same:
PYTHONPATH=tests/support tests/deploy/front_e2e.py ...
"""
