#include "orvel_api/answer/notice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::answer {
namespace {

namespace json = orvel_core::json;
using accounts::SyncState;
using list::Key;

Delta counted() {
  Delta d;
  d.added = 4;
  d.removed = 1;
  d.flags = 2;
  d.pages = 3;
  d.labels = 5;
  d.max_commit_us = 1250;
  return d;
}

Delta::Commit commit_at(std::chrono::nanoseconds since, std::chrono::nanoseconds took) {
  return {std::chrono::steady_clock::time_point(since), took};
}

TEST(DeltaJson, WritesEightKeysWhateverTheLastCommit) {
  Delta d = counted();
  const std::string text =
      R"({"visible_check":false,"added":4,"removed":1,"flags":2,"pages":3,"labels":5,"complete":false,"max_commit_us":1250})";
  EXPECT_EQ(json::to_text(d), text);
  d.last_commit = commit_at(std::chrono::seconds(9), std::chrono::microseconds(1250));
  EXPECT_EQ(json::to_text(d), text);
  EXPECT_EQ(
      json::render(json::to_value(d)),
      R"({"added":4,"complete":false,"flags":2,"labels":5,"max_commit_us":1250,"pages":3,"removed":1,"visible_check":false})");
  EXPECT_EQ(
      json::to_text(Delta{}),
      R"({"visible_check":false,"added":0,"removed":0,"flags":0,"pages":0,"labels":0,"complete":false,"max_commit_us":0})");
}

TEST(DeltaJson, ReadsObjectsAndArraysWithoutALastCommit) {
  Delta head;
  head.visible_check = true;
  head.added = 2;
  head.pages = 1;
  head.complete = true;
  head.max_commit_us = 18446744073709551615ull;
  struct Case {
    std::string_view in;
    Delta want;
  };
  const std::vector<Case> cases = {
      {R"({"visible_check":false,"added":4,"removed":1,"flags":2,"pages":3,"labels":5,"complete":false,"max_commit_us":1250})",
       counted()},
      {R"({"max_commit_us":18446744073709551615,"complete":true,"labels":0,"pages":1,"flags":0,"removed":0,"added":2,"visible_check":true,"last_commit":[1,2],"other":{"x":null}})",
       head},
      {R"([true,2,0,0,1,0,true,18446744073709551615])", head},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Delta>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    EXPECT_FALSE(t->last_commit);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<Delta>(*v);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  // What a client of a running service gets back: the same counts, no last commit.
  Delta sent = counted();
  sent.last_commit = commit_at(std::chrono::seconds(1), std::chrono::milliseconds(2));
  auto back = json::from_text<Delta>(json::to_text(sent));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, counted());
}

TEST(DeltaJson, Refusals) {
  struct Case {
    std::string_view in;
    std::string want;  // the reader's words, without the position
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `visible_check`"},
      {R"({"visible_check":true,"added":0,"removed":0,"flags":0,"pages":0,"labels":0,"complete":true})",
       "missing field `max_commit_us`"},
      {R"({"visible_check":true,"removed":0})", "missing field `added`"},
      {R"({"visible_check":false,"added":-1,"removed":0,"flags":0,"pages":0,"labels":0,"complete":false,"max_commit_us":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"visible_check":false,"added":1.5,"removed":0,"flags":0,"pages":0,"labels":0,"complete":false,"max_commit_us":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"visible_check":1,"added":0,"removed":0,"flags":0,"pages":0,"labels":0,"complete":false,"max_commit_us":0})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"visible_check":false,"added":0,"removed":0,"flags":0,"pages":0,"labels":0,"complete":false,"max_commit_us":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"([true,2,0,0,1,0,true])", "invalid length 7, expected struct Delta with 8 elements"},
      {R"("Delta")", "invalid type: string \"Delta\", expected struct Delta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Delta>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, c.want);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<Delta>(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto twice = json::from_text<Delta>(R"({"added":1,"added":2})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `added`");
  // One value too many.
  const std::string_view nine = "[true,2,0,0,1,0,true,5,6]";
  EXPECT_EQ(json::from_text<Delta>(nine).error().message, "trailing characters");
  EXPECT_EQ(json::from_value<Delta>(*json::parse(nine)).error().text(),
            "invalid length 9, expected fewer elements in array");
}

TEST(DeltaJson, DebugShowsAllNineFields) {
  Delta d = counted();
  EXPECT_EQ(json::debug_text(d),
            "Delta { visible_check: false, added: 4, removed: 1, flags: 2, pages: 3, labels: 5, "
            "complete: false, "
            "max_commit_us: 1250, last_commit: None }");
  d.last_commit = commit_at(std::chrono::seconds(5) + std::chrono::nanoseconds(7),
                            std::chrono::microseconds(1500));
  EXPECT_EQ(json::debug_text(d),
            "Delta { visible_check: false, added: 4, removed: 1, flags: 2, pages: 3, labels: 5, "
            "complete: false, "
            "max_commit_us: 1250, last_commit: Some((Instant { tv_sec: 5, tv_nsec: 7 }, 1.5ms)) }");
  // As the payload of another record (an answer, a notice) the same text appears.
  EXPECT_EQ(json::debug_text(std::optional<Delta>(Delta{})),
            "Some(Delta { visible_check: false, added: 0, removed: 0, flags: 0, pages: 0, labels: "
            "0, complete: false, "
            "max_commit_us: 0, last_commit: None })");
}

TEST(NoticeJson, WrittenByItsOneKey) {
  Delta d = counted();
  d.last_commit = commit_at(std::chrono::seconds(1), std::chrono::milliseconds(1));
  struct Case {
    Notice notice;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Notice::Account{"a1", SyncState::Syncing{3}, d},
       R"({"Account":{"account":"a1","state":{"Syncing":{"pages":3}},"delta":{"visible_check":false,"added":4,"removed":1,"flags":2,"pages":3,"labels":5,"complete":false,"max_commit_us":1250}}})"},
      {Notice::Account{"a2", SyncState::Removed{}, Delta{}},
       R"({"Account":{"account":"a2","state":"Removed","delta":{"visible_check":false,"added":0,"removed":0,"flags":0,"pages":0,"labels":0,"complete":false,"max_commit_us":0}}})"},
      {Notice::Changed{
           7, {"a1", "a2"}, {Key("a1", "t1"), Key("a2", "t:9")}, false, true, true, false},
       R"({"Changed":{"revision":7,"accounts":["a1","a2"],"threads":[{"account":"a1","id":"t1"},{"account":"a2","id":"t:9"}],"directory":false,"list":true,"reader":true,"whole_account":false}})"},
      // Nothing named: the lists are written empty, never left out.
      {Notice::Changed{18446744073709551615ull, {}, {}, true, false, false, false},
       R"({"Changed":{"revision":18446744073709551615,"accounts":[],"threads":[],"directory":true,"list":false,"reader":false,"whole_account":false}})"},
      {Notice::Changed{9, {"a1"}, {}, true, true, true, true},
       R"({"Changed":{"revision":9,"accounts":["a1"],"threads":[],"directory":true,"list":true,"reader":true,"whole_account":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.notice), c.text);
    // The tree holds the same content with its keys sorted.
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json::render(json::to_value(c.notice)), json::render(*parsed));
  }
  EXPECT_EQ(
      json::render(json::to_value(cases[2].notice)),
      R"({"Changed":{"accounts":["a1","a2"],"directory":false,"list":true,"reader":true,"revision":7,"threads":[{"account":"a1","id":"t1"},{"account":"a2","id":"t:9"}],"whole_account":false}})");
}

}  // namespace
}  // namespace orvel_api::answer
