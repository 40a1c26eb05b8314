#pragma once

// A test fixture with the Linux peer running; the test is skipped when the peer cannot start.
// A fixture that sets up more calls LinuxPeerTest::SetUp() first and returns when IsSkipped().

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/linux_peer.h"

namespace brinkmoor::testing {

class LinuxPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    peer_ = LinuxPeer::start(why);
    if (!peer_) GTEST_SKIP() << why;
  }

  std::optional<LinuxPeer> peer_;
};

}  // namespace brinkmoor::testing
