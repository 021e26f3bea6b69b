#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/config.hpp"

namespace source_imap {
namespace {

TEST(Loopback, HostsThatAreThisMachineWithoutALookUp) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"localhost", true},     {"LocalHost", true},        {"127.0.0.1", true},    {"127.255.3.4", true},
      {"::1", true},           {"0:0:0:0:0:0:0:1", true},  {"128.0.0.1", false},   {"::2", false},
      {"localhost.", false},   {"localhost.localdomain", false}, {"127.0.0.1.nip.io", false},
      {"", false},             {"127.1", false},           {"::ffff:127.0.0.1", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(loopback(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace source_imap
