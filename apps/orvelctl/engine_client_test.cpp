// The request client against a real engine on a temporary profile, and the
// option and timing helpers.

#include "orvelctl/engine_client.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "orvel_testing/temp_dir.hpp"

namespace orvelctl::engine {
namespace {

namespace cmd = orvel_api::command;
using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;

cmd::Command parse(std::string_view text) {
  auto c = cmd::read_text(text);
  EXPECT_TRUE(c) << text;
  return c ? std::move(*c) : cmd::Command{};
}

const char* const kCloseReader = R"({"CloseReaderFor":{"open":1}})";

// A client on an engine started on an empty profile, past its ready event.
class EngineClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = orvel_core::task::channel<Wake>(1);
    orvel_engine::api::Options o;
    o.profile = dir.path();
    o.this_is_the_profile = true;
    auto engine = orvel_engine::Engine::start(
        std::move(o), [tx = std::move(tx)]() mutable { (void)tx.try_send(Wake{}); });
    ASSERT_TRUE(engine);
    client.emplace(std::move(*engine), std::move(rx), dir.path(), std::chrono::steady_clock::now(),
                   std::nullopt, false, out);
    auto ready = client->next(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(std::holds_alternative<Event::Ready>(ready->v));
  }
  void TearDown() override {
    if (client) orvel_engine::Engine::join(client->take_engine());
  }

  orvel_testing::TempDir dir;
  std::ostringstream out;
  std::optional<Client> client;
};

TEST_F(EngineClient, AskGetsItsOwnReplyAndDropsAnOlderOne) {
  auto older = client->engine().submit(parse(kCloseReader));
  ASSERT_TRUE(older);
  auto reply = client->ask_id(parse(kCloseReader));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->first, *older + 1);
  EXPECT_TRUE(std::holds_alternative<Answer::NoChange>(reply->second.v));
  // The older reply was taken on the way and is not seen again.
  const auto until = std::chrono::steady_clock::now() + 100ms;
  while (auto e = client->next(until)) EXPECT_FALSE(e->is_reply());
}

TEST_F(EngineClient, AFaultAnswerIsTheError) {
  // Nothing of this profile has that conversation.
  auto reply = client->ask_id(parse(R"({"Locate":"nowhere"})"));
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  EXPECT_NE(reply.error(), "engine request timed out");
}

TEST_F(EngineClient, RefusalsComeBackAtOnce) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(client->engine().submit(parse(kCloseReader))) << i;
  const auto before = std::chrono::steady_clock::now();
  auto full = client->ask_id(parse(kCloseReader));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "The engine is at capacity. Retry on a later frame.");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  ASSERT_TRUE(client->engine().stop_within(20s));
  auto closed = client->ask_id(parse(kCloseReader));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "The engine stopped.");
}

TEST_F(EngineClient, NextEndsWithTheStoppedEventAndThenNothing) {
  ASSERT_TRUE(client->engine().submit(parse(kCloseReader)));
  ASSERT_TRUE(client->engine().stop_within(20s));
  bool stopped = false;
  while (auto e = client->next(std::chrono::steady_clock::now() + 1s)) {
    EXPECT_FALSE(stopped) << "nothing after the stopped event";
    if (e->is_stopped()) stopped = true;
  }
  EXPECT_TRUE(stopped);
  // A deadline already past still looks once, and finds nothing.
  EXPECT_FALSE(client->next(std::chrono::steady_clock::now() - 1s).has_value());
}

TEST(EngineRequestLimit, SyncWaitsLongest) {
  EXPECT_EQ(request_limit(parse(R"({"Sync":"work"})")), 1800s);
  EXPECT_EQ(request_limit(parse(kCloseReader)), 120s);
  EXPECT_EQ(request_limit(parse(R"({"Directory":null})")), 120s);
}

TEST(EngineOptions, OptTakesTheFirstNameWithAValue) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {{"--limit", "5", "--limit", "7"}, "5"},
      {{"x", "--limit"}, std::nullopt},
      {{"--limit"}, std::nullopt},
      {{}, std::nullopt},
      {{"a", "--limit", "--limit", "3"}, "--limit"},
      {{"--LIMIT", "1", "--limit", "2"}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.size());
    EXPECT_EQ(opt(c.words, "--limit"), c.want);
  }
}

TEST(EngineAccounts, AWordNamesTheFirstAccountWithThatIdOrName) {
  orvel_api::accounts::DirectoryPage page;
  for (auto [id, name] : {std::pair("work", "Home"), std::pair("home", "Work"), std::pair("x", "work")}) {
    page.accounts.emplace_back();
    page.accounts.back().info.id = id;
    page.accounts.back().info.name = name;
  }
  struct Case {
    std::string word;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"Home", "work"},  // one account's name, no earlier id
      {"work", "work"},  // an id, and a later account's name
      {"Work", "home"},
      {"home", "home"},
      {"WORK", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto* a = find_account(page, c.word);
    EXPECT_EQ(a ? std::optional<std::string>(a->info.id) : std::nullopt, c.id);
  }
}

TEST(EngineOptions, MillisecondsAndTheirParseErrors) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::chrono::nanoseconds> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--poll-ms", "+0"}, 0ns, ""},
      {{"--poll-ms", "1500"}, 1500ms, ""},
      {{"--poll-ms", "+250"}, 250ms, ""},
      {{"--poll-ms"}, 60000ms, ""},
      {{"x"}, 60000ms, ""},
      {{"--poll-ms", "-5"}, std::nullopt, "invalid digit found in string"},
      {{"--poll-ms", "+"}, std::nullopt, "invalid digit found in string"},
      {{"--poll-ms", "1.5"}, std::nullopt, "invalid digit found in string"},
      {{"--poll-ms", ""}, std::nullopt, "cannot parse integer from empty string"},
      {{"--poll-ms", "18446744073709551616"},
       std::nullopt,
       "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto got = ms(c.words, "--poll-ms", 60000ms);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // The largest value does not wrap round to a short wait.
  auto huge = ms(std::vector<std::string>{"--poll-ms", "18446744073709551615"}, "--poll-ms", 1ms);
  ASSERT_TRUE(huge);
  EXPECT_GT(*huge, std::chrono::hours(24 * 365));
}

TEST(EngineTimes, PercentilesOfTheSortedSamples) {
  struct Case {
    std::vector<double> samples;
    std::string want;
  };
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  const std::vector<Case> cases = {
      {{}, ""},
      {{2.5}, "open n=1 p50_ms=2.500 p95_ms=2.500 max_ms=2.500\n"},
      {{3, 1}, "open n=2 p50_ms=3.000 p95_ms=3.000 max_ms=3.000\n"},
      {twenty, "open n=20 p50_ms=11.000 p95_ms=19.000 max_ms=20.000\n"},
      {{0.0004, 1.23456, 7}, "open n=3 p50_ms=1.235 p95_ms=7.000 max_ms=7.000\n"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.want);
    std::ostringstream out;
    times(out, "open", c.samples);
    EXPECT_EQ(out.str(), c.want);
    EXPECT_TRUE(std::is_sorted(c.samples.begin(), c.samples.end()));
  }
}

}  // namespace
}  // namespace orvelctl::engine
