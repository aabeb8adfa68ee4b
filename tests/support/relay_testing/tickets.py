"""Access tickets: keys, tickets minted as an application's backend mints
them, and the fronts' key files."""
import base64
import hashlib
import hmac
import os
import time

LIFETIME = 300  # seconds a ticket of later() is valid


def new_key():
    return base64.b64encode(os.urandom(32)).decode()


def mint(key, endpoint, room, slots, expiry):
    scope = f"v1.{endpoint}.{room}.{slots}.{expiry}".encode()
    mac = hmac.new(base64.b64decode(key), scope, hashlib.sha256).digest()
    return f"v1.{endpoint}.{slots}.{expiry}." + base64.urlsafe_b64encode(mac).rstrip(b"=").decode()


def later():
    return int(time.time()) + LIFETIME


def haproxy_keys_text(current, previous):
    """HAProxy's ticket keys file, as `vostrel-relay-ticket front-keys haproxy`
    writes it (tests/deploy/ticket_snippets.py checks that the two agree)."""
    return (f"global\n    set-var proc.vostrel_ticket_key str({current})\n"
            f"    set-var proc.vostrel_ticket_previous_key str({previous})\n")


def nginx_keys_text(current, previous):
    """nginx's ticket keys file, as `vostrel-relay-ticket front-keys nginx` writes it."""
    return (f'set $vostrel_ticket_key "{current}";\n'
            f'set $vostrel_ticket_previous_key "{previous}";\n')
