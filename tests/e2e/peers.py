"""Local peers of the end-to-end tests (proxy daemons, moto, go, mandoc, openssl):
scripts/setup.sh installs every one. A test whose peer is missing calls missing_peer: in CI
(CI=true) that fails the test with what to install, so that a missing install step cannot pass
as a skipped test; on a developer's machine the test is skipped and says what would run it.
"""

import os
import unittest


def peers_required():
    return os.environ.get("CI") == "true"


def missing_peer(install, why):
    """Ends the test (or the class set-up it is called from): a failure in CI, else a skip."""
    what = "%s; install %s (scripts/setup.sh installs every test peer)" % (why, install)
    if peers_required():
        raise AssertionError("missing test peer (CI=true: every peer must be there): " + what)
    raise unittest.SkipTest("missing test peer, test skipped: " + what)
