"""How a test fails, or says it cannot run here."""

SKIPPED = 77  # exit status of a test that cannot run here (CTest's SKIP_RETURN_CODE)


class CheckFailed(Exception):
    pass


class Skip(Exception):
    """The test cannot run on this machine; the message says why."""


def check(condition, message):
    if not condition:
        raise CheckFailed(message)
