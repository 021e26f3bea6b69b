#include "source_imap/wire/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace source_imap::wire {
namespace {

std::optional<Code> unknown(std::string text) {
  Code c;
  c.text = text;
  c.name = text.substr(0, text.find(' '));
  c.known = false;
  return c;
}

std::optional<Code> known(std::string name) {
  Code c;
  c.text = name;
  c.name = name;
  c.known = true;
  return c;
}

TEST(RefusalWords, ReadCodesAndText) {
  struct Case {
    const char* name;
    std::optional<Code> code;
    std::string text;
    bool throttled;
    bool unavailable;
  };
  const std::vector<Case> cases = {
      {"throttled code", unknown("THROTTLED"), "slow", true, false},
      {"throttled code lower case", unknown("throttled"), "slow", true, false},
      {"longer first word", unknown("THROTTLEDX"), "slow", false, false},
      {"code text is not searched", unknown("THROTTLEDX too many connections"), "slow", false, false},
      {"longer word with phrase", unknown("THROTTLEDX"), "Rate limit hit", true, false},
      {"limit with text", unknown("LIMIT reached for today"), "x", true, false},
      {"limited", unknown("LIMITED"), "x", false, false},
      {"limited with phrase", unknown("LIMITED"), "connection limit", true, false},
      {"mixed case phrase", std::nullopt, "Too Many SIMULTANEOUS Connections", true, false},
      {"bandwidth exceeded", std::nullopt, "bandwidth exceeded", false, false},
      {"download limit exceeded", std::nullopt, "download limit exceeded", true, false},
      {"connections exceeded", std::nullopt, "exceeded: connection count", true, false},
      {"internal server error", std::nullopt, "INTERNAL SERVER ERROR", false, true},
      {"recognised code ignored", known("ALERT"), "fine", false, false},
      {"recognised code, text counts", known("TRYCREATE"), "try again later", false, true},
      {"unavailable code", unknown("UNAVAILABLE"), "x", false, true},
      {"inuse code", unknown("inuse"), "x", false, true},
      {"serverbug code", unknown("SERVERBUG"), "x", false, true},
      {"temporary code", unknown("TEMPORARY failure"), "x", false, true},
      {"empty", std::nullopt, "", false, false},
      {"empty code text", unknown(""), "", false, false},
      {"server busy", std::nullopt, "Server busy, retry", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(throttle(c.code, c.text), c.throttled);
    EXPECT_EQ(unavailable(c.code, c.text), c.unavailable);
  }
}

TEST(RefusalWords, FailuresNameTheirReason) {
  const orvel_source::SourceError slow = rate_limited();
  const auto* limited = std::get_if<orvel_source::SourceError::Provider>(&slow.v);
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->value.kind, orvel_source::FailureKind::RateLimited);
  EXPECT_EQ(limited->value.reason, "rateLimited");
  EXPECT_EQ(limited->value.domain, "client");
  EXPECT_FALSE(limited->value.status);
  EXPECT_FALSE(limited->value.retry_after);
  const orvel_source::SourceError busy = server_unavailable();
  const auto* down = std::get_if<orvel_source::SourceError::Provider>(&busy.v);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->value.kind, orvel_source::FailureKind::Unavailable);
  EXPECT_EQ(down->value.reason, "serverUnavailable");
  EXPECT_EQ(down->value.domain, "client");
}

}  // namespace
}  // namespace source_imap::wire
