"""The webhook's trigger through a front: its body, the rpc client in slot "a"
that answers it, and the checks of what the webhook gets."""
import asyncio
import json

from .checks import check
from .clients import STEP_LIMIT

BODY_LIMIT = 2_097_152  # the relay's limit on a trigger's body, in bytes


def hook_body(hook, size=None):
    """{"hook": hook}, padded with a second member to exactly `size` bytes."""
    body = json.dumps({"hook": hook}, separators=(",", ":")).encode()
    if size is None:
        return body
    frame = json.dumps({"hook": hook, "pad": ""}, separators=(",", ":")).encode()
    padding = size - len(frame)
    check(padding >= 0, "padding below zero")
    return frame[:-2] + b"x" * padding + b'"}'


async def answer_trigger(client, answer, hook):
    """Plays the rpc client in slot "a": one envelope in, `answer` out (None: never)."""
    envelope = await asyncio.wait_for(client.recv(), STEP_LIMIT + 5)
    check(isinstance(envelope, bytes), f"envelope sent as text: {envelope!r}"[:300])
    request = json.loads(envelope)["request"]
    expected = {"asset": "persona-3", "id": hook, "op": "persona_automation_trigger",
                "source": "webhook", "token": "hook-token", "vault": "vault-7"}
    check(request == expected, f"envelope request {request!r}"[:300])
    if answer is not None:
        await client.send(json.dumps(answer).encode())


# Through the proxy: what the client in slot "a" answers, what the webhook gets.
TRIGGER_CASES = (
    ({"ok": True, "result": {"ran": "hook-1"}}, 200),
    ({"ok": False, "error": {"code": "LOCKED", "message": "vault locked"}}, 423),
)


async def answered_trigger(proxy, client, room, body, hook, answer, expected_status):
    """A trigger whose envelope the client answers: what the webhook got. When the
    webhook got the answer's status, the client has seen and checked the envelope."""
    answering = asyncio.ensure_future(answer_trigger(client, answer, hook))
    try:
        status, fields, answer_body = await proxy.trigger(room, body)
        if status == expected_status:
            await asyncio.wait_for(answering, STEP_LIMIT)
    finally:
        answering.cancel()
    return status, fields, answer_body


async def check_triggers(proxy, client, room):
    for index, (answer, status) in enumerate(TRIGGER_CASES):
        hook = f"hook-{index}"
        got_status, fields, body = await answered_trigger(proxy, client, room, hook_body(hook),
                                                          hook, answer, status)
        check(got_status == status and json.loads(body) == answer,
              f"trigger answered {got_status} {body[:200]!r}, expected {status} {answer!r}")
        check(fields.get("content-type") == "application/json",
              f"trigger answer content type {fields.get('content-type')!r}")


async def check_http2_trigger(proxy, client, room, cert):
    """Webhooks may come over HTTP/2 (curl): the front hands them on over HTTP/1.1."""
    answer = {"ok": True, "result": "over h2"}
    answering = asyncio.ensure_future(answer_trigger(client, answer, "h2"))
    curl = await asyncio.create_subprocess_exec(
        "curl", "--http2", "--silent", "--show-error", "--max-time", str(STEP_LIMIT + 5),
        "--cacert", cert, "--write-out", "\n%{http_code} %{http_version}",
        "-H", "Authorization: Bearer hook-token", "-H", "Content-Type: application/json",
        "--data-binary", hook_body("h2").decode(),
        f"https://127.0.0.1:{proxy.port}/v1/persona/{room}/vault-7/persona-3/automation/trigger",
        stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(curl.communicate(), STEP_LIMIT + 10)
    finally:
        if curl.returncode is None:
            curl.kill()
            await curl.wait()
        answering.cancel()
    body, _, status = out.decode().rpartition("\n")
    check(status == "200 2" and json.loads(body or "null") == answer,
          f"trigger over HTTP/2: {status!r} {body[:200]!r} {err.decode()[:200]!r}")


async def check_body_limit(proxy, client, room):
    """The front's limit is the relay's to the byte: the largest body goes through,
    one byte more is refused by the front itself."""
    status, _, body = await answered_trigger(proxy, client, room, hook_body("limit", BODY_LIMIT),
                                             "limit", {"ok": True}, 200)
    check(status == 200, f"a {BODY_LIMIT}-byte trigger body got {status} {body[:200]!r}")
    status, _, body = await proxy.trigger(room, hook_body("limit", BODY_LIMIT + 1))
    check(status == 413 and proxy.front.owns_refusal(body),
          f"a {BODY_LIMIT + 1}-byte body: expected the front's own 413, got {status} "
          f"{body[:200]!r}")
