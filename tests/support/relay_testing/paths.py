"""Where this repository's parts are, from this package's place in it
(tests/support/relay_testing)."""
import os

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                     ".."))
DEPLOY = os.path.join(REPO, "deploy")
CLIENTS_JS = os.path.join(REPO, "clients", "js")
