// Access tickets for vostrel-relay's WebSocket paths, checked by nginx (njs 0.7.9).
// The format and the reasons behind it: deploy/README.md, "Access tickets".
//
//   js_set $vostrel_ticket_refusal vostrel_ticket.refusal;  // "" or why the ticket is refused
//   js_set $vostrel_ticket_args vostrel_ticket.args_without; // the query without the ticket
//
// Keys come from nginx variables ($vostrel_ticket_key, $vostrel_ticket_previous_key: the
// base64 of 32 random bytes), set in a file of their own that only root reads (written by
// `vostrel-relay-ticket front-keys nginx`). Nothing here writes to a log: the ticket is a
// credential, like the room id a secret.

const crypto = require('crypto');

const PARAMETER = 'ticket';
// The MAC: 43 base64url characters, the last one with its two unused bits zero
// (as an encoder writes 32 bytes), so that one MAC has one spelling.
const FORMAT = /^v1\.(channel|rpc)\.(a|b|ab)\.([0-9]{1,12})\.([A-Za-z0-9_-]{42}[AEIMQUYcgkosw048])$/;
// Every path under the WebSocket prefixes is checked, whatever follows the room
// (line feeds included: `.` would stop at one): a path the relay would not take
// is refused too, never waved through.
const PATH = /^\/v1\/(channel|rpc)\/([^\/]*)\/?([\s\S]*)$/;
// A key: the base64 of 32 bytes, as key files hold it. Anything else (a key left
// empty or mistyped) accepts no ticket: an empty key would accept tickets that
// anyone can forge.
const KEY = /^[A-Za-z0-9+\/]{42}[AEIMQUYcgkosw048]=$/;

function is_ticket(part) {
    return part === PARAMETER || part.startsWith(PARAMETER + '=');
}

// The raw value of the first ticket parameter, as HAProxy's url_param takes it (a
// ticket is all base64url, digits and dots, so it never needs decoding), or null.
function ticket_value(args) {
    const found = (args || '').split('&').find(is_ticket);
    return found === undefined ? null : found.slice(PARAMETER.length + 1);
}

function mac(key_b64, scope) {
    return crypto.createHmac('sha256', Buffer.from(key_b64, 'base64')).update(scope).digest();
}

// njs 0.7.9 has no timingSafeEqual: every byte is compared, without an early way
// out, so the time taken tells nothing about where the MACs differ. Both are 32
// bytes (FORMAT and a SHA-256).
function same_mac(given, expected) {
    let difference = given.length ^ expected.length;
    for (let i = 0; i < expected.length; i++) {
        difference |= given[i] ^ expected[i];
    }
    return difference === 0;
}

function refusal(r) {
    const v = r.variables;
    if (v.vostrel_ticket_access !== 'on') {
        return '';
    }
    const path = PATH.exec(r.uri);
    const value = ticket_value(v.args);
    if (value === null) {
        return 'ticket missing';
    }
    const ticket = FORMAT.exec(value);
    if (!ticket) {
        return 'ticket malformed';
    }
    const endpoint = ticket[1], slots = ticket[2], expiry = ticket[3], given = ticket[4];
    if (!path || endpoint !== path[1]) {
        return 'ticket for another endpoint'; // no path is (the location sends only these here)
    }
    const slot = path[3];
    if ((slot !== 'a' && slot !== 'b') || (slots !== 'ab' && slots !== slot)) {
        return 'ticket for another slot';
    }
    if (Number(expiry) < Math.floor(Date.now() / 1000)) {
        return 'ticket expired';
    }
    // r.uri is decoded, as the relay decodes the room before checking it.
    const scope = 'v1.' + endpoint + '.' + path[2] + '.' + slots + '.' + expiry;
    const keys = [v.vostrel_ticket_key, v.vostrel_ticket_previous_key];
    const given_bytes = Buffer.from(given, 'base64url');
    const valid = keys.some(function(key) {
        return KEY.test(key || '') && same_mac(given_bytes, mac(key, scope));
    });
    return valid ? '' : 'ticket forged or for another room';
}

// The query string handed to the relay: every parameter but the ticket.
function args_without(r) {
    return (r.variables.args || '').split('&')
        .filter(function(part) {
            return part !== '' && !is_ticket(part);
        })
        .join('&');
}

export default {refusal, args_without};
