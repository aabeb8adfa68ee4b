#!/usr/bin/python3
"""The ticket format as deploy/README.md writes it: its minting snippets (shell
with openssl, Python, Node, Web Crypto) and vostrel-relay-ticket each give the
README's test vector; the program's exit statuses and key files; and the
README's commands that write the fronts' key files, which write what the
fronts load and, with a key file missing or empty, fail and change nothing.

Usage: ticket_snippets.py README TICKET_EXECUTABLE
Exits 0 when every check passed, 1 with the first failure.
"""
import os
import re
import stat
import subprocess
import sys
import tempfile

from relay_testing.checks import CheckFailed, check
from relay_testing.tickets import haproxy_keys_text, nginx_keys_text

KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
ROOM = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG"
EXPIRY = 1767225600
VECTOR = "v1.rpc.a.1767225600.PZzRJk79U4xTBRU9UziBI_udVZ3DdQEUEc6kuyAJSVY"
LIMIT = 30  # seconds for one program


def snippets(readme):
    """The fenced blocks of the README's minting section, by language."""
    with open(readme) as f:
        text = f.read()
    start = text.index("### Minting in an application's backend")
    section = text[start:text.index("\n## ", start)]
    blocks = re.findall(r"```(\w+)\n(.*?)```", section, flags=re.DOTALL)
    found = {}
    for language, code in blocks:
        found.setdefault(language, []).append(code)
    check(len(found.get("sh", [])) == 1 and len(found.get("python", [])) == 1
          and len(found.get("js", [])) == 2, f"snippets found: {sorted(found)}")
    return found


def run(argv, **kwargs):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=LIMIT, **kwargs)


def check_output(what, result):
    check(result.returncode == 0, f"{what}: exit {result.returncode}: {result.stderr}")
    check(result.stdout == VECTOR + "\n", f"{what} minted {result.stdout!r}, not the vector")


def check_snippets(found, work, key_file):
    check_output("shell", run(["bash", "-euo", "pipefail", "-c", found["sh"][0] +
                               f"\nmint_ticket {key_file} rpc {ROOM} a {EXPIRY}\n"]))
    names = {}
    exec(found["python"][0], names)  # the README's own code, nothing else
    ticket = names["mint_ticket"](KEY, "rpc", ROOM, "a", EXPIRY)
    check(ticket == VECTOR, f"Python minted {ticket!r}, not the vector")
    node, web = found["js"]
    calls = ((node, f"console.log(mintTicket('{KEY}', 'rpc', '{ROOM}', 'a', {EXPIRY}));"),
             # Node before 19 has Web Crypto only as a module member.
             ("const crypto = globalThis.crypto || require('node:crypto').webcrypto;\n" + web,
              f"mintTicketWebCrypto('{KEY}', 'rpc', '{ROOM}', 'a', {EXPIRY})"
              ".then(t => console.log(t));"))
    for index, (code, call) in enumerate(calls):
        script = os.path.join(work, f"snippet{index}.js")
        with open(script, "w") as f:
            f.write(code + "\n" + call + "\n")
        check_output(("Node", "Web Crypto")[index], run(["node", script]))


def check_program(program, work, key_file):
    check_output("vostrel-relay-ticket", run(
        [program, "mint", "--key", key_file, "--endpoint", "rpc", "--room", ROOM, "--slot", "a",
         "--expiry", str(EXPIRY)]))
    new_key = os.path.join(work, "new.key")
    result = run([program, "new-key", new_key])
    check(result.returncode == 0 and result.stdout == "" and result.stderr == "",
          f"new-key: exit {result.returncode} {result.stdout!r} {result.stderr!r}")
    mode = stat.S_IMODE(os.stat(new_key).st_mode)
    check(mode == 0o600, f"new-key wrote mode {mode:o}")
    with open(new_key) as f:
        first = f.read()
    check(re.fullmatch(r"[A-Za-z0-9+/]{43}=\n", first), f"new-key wrote {len(first)} bytes")
    cases = (
        ([program, "new-key", new_key], 1, f"{new_key}: File exists"),
        ([program, "mint", "--key", os.path.join(work, "absent"), "--endpoint", "rpc",
          "--room", ROOM, "--slot", "a", "--lifetime", "1"], 1, "No such file or directory"),
        ([program, "mint", "--key", __file__, "--endpoint", "rpc", "--room", ROOM, "--slot", "a",
          "--lifetime", "1"], 1, "not a key"),
        ([program, "mint", "--key", key_file, "--endpoint", "rpc", "--room", ROOM[1:],
          "--slot", "a", "--lifetime", "1"], 2, "error: a room id is 43 characters"),
        ([program], 2, "error: a command is required"),
    )
    for argv, status, text in cases:
        result = run(argv)
        check(result.returncode == status and text in result.stderr and result.stdout == "",
              f"{argv[1:]}: exit {result.returncode}, {result.stderr!r}; expected {status}, {text!r}")
    with open(new_key) as f:
        check(f.read() == first, "new-key changed an existing key file")
    result = run([program, "mint", "--key", new_key, "--endpoint", "channel", "--room", ROOM,
                  "--slot", "ab", "--lifetime", "15m"])
    check(result.returncode == 0 and re.fullmatch(r"v1\.channel\.ab\.\d+\.[\w-]{43}\n",
                                                  result.stdout), f"mint: {result.stdout!r}")


def front_keys_commands(readme, program, work):
    """The README's front-keys commands, their /etc folders moved to `work`."""
    with open(readme) as f:
        text = f.read()
    commands = [block.replace("\\\n", " ") for block in re.findall(r"```sh\n(.*?)```", text,
                                                                  flags=re.DOTALL)]
    found = [re.sub(r"/etc/[a-z-]+/", work + "/", line.replace("vostrel-relay-ticket", program, 1))
             for block in commands for line in block.split("\n")
             if line.startswith("vostrel-relay-ticket front-keys")]
    check(len(found) == 3, f"front-keys commands found: {found}")  # nginx, HAProxy, compose
    return found


def check_front_keys(readme, program, work):
    current, previous = KEY, "//////////////////////////////////////////8="
    commands = front_keys_commands(readme, program, work)
    for name, text in (("ticket.key", current), ("ticket.key.previous", previous)):
        with open(os.path.join(work, name), "w") as f:
            f.write(text + "\n")
    for command in commands:
        output = re.search(r"--output (\S+)", command).group(1)
        output = os.path.join(work, output)
        nginx = " nginx " in command
        compose = "--previous-key ticket.key " in command  # one key, written as both
        expected = (nginx_keys_text if nginx else haproxy_keys_text)(
            current, current if compose else previous)
        result = run(["bash", "-c", command], cwd=work)
        check(result.returncode == 0 and result.stdout == result.stderr == "",
              f"{command}: exit {result.returncode} {result.stderr!r}")
        with open(output) as f:
            check(f.read() == expected, f"{command} wrote another file")
        mode = stat.S_IMODE(os.stat(output).st_mode)
        check(mode == 0o600, f"{command} wrote mode {mode:o}")
        # A key file missing or empty: the command fails, saying which, and the
        # front's file stays as it was.
        for name, broken, says in (("ticket.key", None, "No such file or directory"),
                                   ("ticket.key.previous", "", "not a key"),
                                   ("ticket.key", "\n", "not a key")):
            if compose and name.endswith(".previous"):
                continue
            path = os.path.join(work, name)
            os.rename(path, path + ".kept")
            if broken is not None:
                with open(path, "w") as f:
                    f.write(broken)
            result = run(["bash", "-c", command], cwd=work)
            if broken is not None:
                os.remove(path)
            os.rename(path + ".kept", path)
            check(result.returncode == 1 and says in result.stderr and name in result.stderr,
                  f"{command} with {name} {'missing' if broken is None else repr(broken)}: "
                  f"exit {result.returncode} {result.stderr!r}")
            with open(output) as f:
                check(f.read() == expected, f"{command} changed the front's file on a failure")
            check(sorted(os.listdir(work)) == sorted(set(os.listdir(work))) and not any(
                entry.startswith(os.path.basename(output) + ".") for entry in os.listdir(work)),
                f"{command} left a temporary file: {os.listdir(work)}")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    readme, program = argv[1:]
    try:
        with tempfile.TemporaryDirectory(prefix="relay-ticket-") as work:
            key_file = os.path.join(work, "vector.key")
            with open(key_file, "w") as f:
                f.write(KEY + "\n")
            check_snippets(snippets(readme), work, key_file)
            check_program(os.path.abspath(program), work, key_file)
            fronts = os.path.join(work, "fronts")
            os.mkdir(fronts)
            check_front_keys(readme, os.path.abspath(program), fronts)
    except (CheckFailed, subprocess.TimeoutExpired, OSError) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    print("ticket format: the snippets and vostrel-relay-ticket give the test vector; "
          "the fronts' key files are written whole or not at all")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
