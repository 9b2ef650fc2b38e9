#pragma once

// Local peers the tests run against (proxy daemons, moto, botocore, openssl, go tool pprof):
// scripts/setup.sh installs every one. A test whose peer is missing ends with
// HUX_MISSING_PEER: in CI (CI=true) that is a failure naming what to install, so that a
// missing install step cannot pass as a skipped test; on a developer's machine the test is
// skipped and says what would run it.

#include <gtest/gtest.h>

#include <string>

namespace hux::testing {

// True in CI (the environment variable CI is "true"), where every peer must be present.
bool PeersRequired();

// "<why>; install <install> (scripts/setup.sh installs every test peer)", with what
// happens to the test in front.
std::string MissingPeer(const std::string& install, const std::string& why);

// The Python interpreter of the tests (the one the build found, for which scripts/setup.sh
// installs moto and boto3), for the peers that are Python programs.
const std::string& Python3();

}  // namespace hux::testing

// Ends the current test function (a test body or SetUp): a failure in CI, else a skip.
#define HUX_MISSING_PEER(install, why)                                                 \
  do {                                                                                 \
    const std::string hux_missing_peer_ = ::hux::testing::MissingPeer((install), (why)); \
    if (::hux::testing::PeersRequired()) {                                             \
      GTEST_FAIL() << hux_missing_peer_;                                               \
    } else {                                                                           \
      GTEST_SKIP() << hux_missing_peer_;                                               \
    }                                                                                  \
  } while (0)
