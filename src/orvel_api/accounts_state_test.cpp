#include "orvel_api/accounts_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::accounts {
namespace {

namespace json = orvel_core::json;
using fault::Fault;

TEST(SyncStateJson, WritesReadsAndPrints) {
  struct Case {
    SyncState state;
    std::string text, tree, debug;
  };
  const std::vector<Case> cases = {
      {SyncState::Idle{}, R"("Idle")", R"("Idle")", "Idle"},
      {SyncState::Removed{}, R"("Removed")", R"("Removed")", "Removed"},
      {SyncState::SignInNeeded{}, R"("SignInNeeded")", R"("SignInNeeded")", "SignInNeeded"},
      {SyncState::Syncing{3}, R"({"Syncing":{"pages":3}})", R"({"Syncing":{"pages":3}})",
       "Syncing { pages: 3 }"},
      {SyncState::Retry{Fault::Offline{}, Duration{30, 0}},
       R"({"Retry":{"cause":"Offline","delay":{"secs":30,"nanos":0}}})",
       R"({"Retry":{"cause":"Offline","delay":{"nanos":0,"secs":30}}})",
       "Retry { cause: Offline, delay: 30s }"},
      {SyncState::Retry{Fault::RateLimited{60}, Duration{1, 500'000'000}},
       R"({"Retry":{"cause":{"RateLimited":60},"delay":{"secs":1,"nanos":500000000}}})",
       R"({"Retry":{"cause":{"RateLimited":60},"delay":{"nanos":500000000,"secs":1}}})",
       "Retry { cause: RateLimited(60), delay: 1.5s }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.state), c.text);
    EXPECT_EQ(json::render(json::to_value(c.state)), c.tree);
    EXPECT_EQ(json::debug_text(c.state), c.debug);
    auto t = json::from_text<SyncState>(c.text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.state);
    auto v = json::from_value<SyncState>(json::to_value(c.state));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.state);
  }
}

TEST(SyncStateJson, ReadsWhatTheWriterDoesNotWrite) {
  struct Case {
    std::string_view in;
    SyncState want;
    bool text_only;
  };
  const std::vector<Case> cases = {
      {R"({"Removed":null})", SyncState::Removed{}, false},
      {R"({"Syncing":{"pages":0,"extra":[1]}})", SyncState::Syncing{0}, false},
      {R"({"Syncing":[7]})", SyncState::Syncing{7}, true},
      {R"({"Retry":{"delay":[2,5],"cause":{"Busy":null}}})",
       SyncState::Retry{Fault::Busy{}, Duration{2, 5}}, false},
      {R"({"Retry":["Stale",{"nanos":1,"secs":0}]})",
       SyncState::Retry{Fault::Stale{}, Duration{0, 1}}, true},
      // Nanoseconds of a second or more carry into the seconds.
      {R"({"Retry":{"cause":"Busy","delay":{"secs":1,"nanos":2500000000}}})",
       SyncState::Retry{Fault::Busy{}, Duration{3, 500'000'000}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<SyncState>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    if (c.text_only) continue;
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<SyncState>(*v);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(SyncStateJson, Refusals) {
  struct Case {
    std::string_view in;
    std::string text_want, value_want;
  };
  const std::vector<Case> cases = {
      {R"("Syncing")", "invalid type: unit variant, expected struct variant at line 1 column 9",
       "invalid type: unit variant, expected struct variant"},
      {R"({"Idle":null,"Removed":null})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {R"("Paused")",
       "unknown variant `Paused`, expected one of `Idle`, `Removed`, `SignInNeeded`, `Syncing`, "
       "`Retry` at line 1 column 8",
       "unknown variant `Paused`, expected one of `Idle`, `Removed`, `SignInNeeded`, `Syncing`, "
       "`Retry`"},
      {R"(3)", "expected value at line 1 column 1",
       "invalid type: integer `3`, expected string or map"},
      {R"({"Syncing":{}})", "missing field `pages` at line 1 column 13", "missing field `pages`"},
      {R"({"Syncing":{"pages":1,"pages":2}})", "duplicate field `pages` at line 1 column 29",
       "(read)"},
      {R"({"Retry":{}})", "missing field `cause` at line 1 column 11", "missing field `cause`"},
      {R"({"Retry":{"cause":"Busy"}})", "missing field `delay` at line 1 column 25",
       "missing field `delay`"},
      {R"({"Retry":{"cause":"Busy","delay":{"secs":1}}})",
       "missing field `nanos` at line 1 column 43", "missing field `nanos`"},
      {R"({"Retry":{"cause":"Busy","delay":{"secs":1,"nanos":-1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 53",
       "invalid value: integer `-1`, expected u32"},
      {R"({"Retry":{"cause":"Busy","delay":{"secs":18446744073709551615,"nanos":1000000000}}})",
       "overflow deserializing Duration at line 1 column 81", "overflow deserializing Duration"},
      {R"({"Syncing":[1,2]})", "trailing characters at line 1 column 15",
       "invalid type: sequence, expected struct variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<SyncState>(c.in);
    EXPECT_EQ(t ? std::string("(read)") : t.error().text(), c.text_want);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<SyncState>(*v);
    EXPECT_EQ(r ? std::string("(read)") : r.error().text(), c.value_want);
  }
}

TEST(DurationDebug, PicksTheUnitThatKeepsAWholePart) {
  struct Case {
    uint64_t secs;
    uint32_t nanos;
    std::string want;
  };
  const std::vector<Case> cases = {
      {30, 0, "30s"},
      {1, 500'000'000, "1.5s"},
      {0, 250'000'000, "250ms"},
      {0, 0, "0ns"},
      {0, 1, "1ns"},
      {0, 999, "999ns"},
      {0, 1'000, "1\u00b5s"},
      {0, 1'500, "1.5\u00b5s"},
      {0, 1'000'001, "1.000001ms"},
      {2, 1, "2.000000001s"},
      {std::numeric_limits<uint64_t>::max(), 999'999'999, "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::debug_text(Duration{c.secs, c.nanos}), c.want);
  }
}

}  // namespace
}  // namespace orvel_api::accounts
