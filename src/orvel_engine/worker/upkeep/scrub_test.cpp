#include "orvel_engine/worker/upkeep/scrub.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "orvel_api/state.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"

namespace orvel_engine::worker {
namespace scrub_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::SourceError;
using std::chrono::steady_clock;

constexpr std::uint32_t kSeed = 20261228;
constexpr std::int64_t kNow = 1'800'000'000'000;

// What the provider answers for each message's compose headers; a message
// not named fails as a network failure.
struct Script {
  std::map<std::string, Result<orvel_source::MailHeaders, SourceError>> headers;
  std::vector<std::string> asked;
};

class HeaderSource : public testing::ForwardingSource {
 public:
  HeaderSource(std::unique_ptr<orvel_source::Source> inner, std::shared_ptr<Script> script)
      : ForwardingSource(std::move(inner)), script_(std::move(script)) {}
  orvel_source::Pending<orvel_source::MailHeaders> compose_headers(std::string_view entry) override {
    const std::string id(entry);
    script_->asked.push_back(id);
    auto found = script_->headers.find(id);
    if (found == script_->headers.end()) co_return Err(SourceError(SourceError::Offline{}));
    co_return found->second;
  }

 private:
  std::shared_ptr<Script> script_;
};

class HeaderOpener : public SourceOpener {
 public:
  explicit HeaderOpener(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote, const fs::path& profile) override {
    auto inner = co_await SourceOpener::open_source(remote, profile);
    if (!inner) co_return inner;
    inner->source = std::make_unique<HeaderSource>(std::move(inner->source), script_);
    co_return inner;
  }

 private:
  std::shared_ptr<Script> script_;
};

// The process-wide upkeep state as a new process has it, the power answer
// pinned to `power`, and the clock pinned.
struct Rig {
  explicit Rig(bool power = true) : r(kSeed) {
    orvel_core::time::NOW.store(kNow);
    orvel_api::state::clear_damage();
    scrub::MARKUP_LEFT = true;
    scrub::AUTH_LEFT = true;
    scrub::FILLING = false;
    scrub::SCRUB.scrub = scrub::Scrub{};
    scrub::SCRUB.scrub.power_check.emplace(steady_clock::now(), power);
    r.w().sync().runs().set_opener(std::make_shared<HeaderOpener>(script));
  }
  ~Rig() {
    orvel_core::time::NOW.store(orvel_core::time::UNPINNED);
    orvel_api::state::clear_damage();
  }
  // One idle turn, on the runtime as the owner runs it.
  void idle() {
    r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
      w.upkeep().idle_scrub();
      co_return;
    }(r.w()));
  }
  void launch() {
    r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
      w.upkeep().launch_check();
      co_return;
    }(r.w()));
  }
  void finish_jobs() {
    r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty()) {
        if (auto job = co_await w.jobs.async_join_next(); job && *job) co_await w.finish(std::move(**job));
      }
    }(r.w()));
  }
  // A message with markup facts and no authentication record yet.
  std::string with_markup(const std::string& name) {
    const std::string id = r.account + ":" + name;
    r.run("INSERT OR IGNORE INTO conversations VALUES('" + r.account + "','c-mk','Offers',1,'p',0);"
          "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" +
          r.account + "','" + id + "','c-mk','Shop','shop@x.example',1,'p',0,0);"
          "INSERT INTO mail_markup VALUES('" + r.account + "','" + id + "',0,'ViewAction',NULL,NULL,NULL)");
    return id;
  }
  std::optional<std::string> auth(const std::string& id) {
    auto rows = r.w().store.connection().query_rows<std::string>("SELECT domain FROM mail_auth WHERE entry=?1", id);
    EXPECT_TRUE(rows);
    if (!rows || rows->empty()) return std::nullopt;
    return std::get<0>(rows->front());
  }
  scrub::Scrub& s() { return scrub::SCRUB.scrub; }

  job_rig::JobRig r;
  std::shared_ptr<Script> script = std::make_shared<Script>();
};

orvel_source::MailHeaders signed_by(const std::string& domain) {
  orvel_source::MailHeaders h;
  h.mid = "<m@" + domain + ">";
  h.auth = domain;
  return h;
}

TEST(TableScrub, OneTableAtATimeAtLeastAMinuteApart) {
  Rig g;
  g.idle();
  ASSERT_FALSE(g.s().tables.empty());
  EXPECT_EQ(g.s().next_table, 1u);
  EXPECT_TRUE(g.s().running);
  // While a check runs no other starts, even when a minute has passed.
  g.s().last_try = steady_clock::now() - std::chrono::seconds(61);
  g.idle();
  EXPECT_EQ(g.s().next_table, 1u);
  g.finish_jobs();
  EXPECT_FALSE(g.s().running);
  EXPECT_FALSE(orvel_api::state::DAMAGED.load());
  // Less than a minute after the last try: nothing.
  g.s().last_try = steady_clock::now() - std::chrono::seconds(59);
  g.idle();
  EXPECT_EQ(g.s().next_table, 1u);
  EXPECT_TRUE(g.r.w().jobs.is_empty());
  g.s().last_try = steady_clock::now() - std::chrono::seconds(60);
  g.idle();
  EXPECT_EQ(g.s().next_table, 2u);
  g.finish_jobs();
  // After the last table the list is read again and its first table checked.
  const auto tables = g.s().tables.size();
  g.s().tables.push_back("gone_since");
  g.s().next_table = g.s().tables.size();
  g.s().last_try = steady_clock::now() - std::chrono::seconds(60);
  g.idle();
  EXPECT_EQ(g.s().tables.size(), tables);
  EXPECT_EQ(g.s().next_table, 1u);
  g.finish_jobs();
}

TEST(TableScrub, StaysOffOnLowPowerForTenMinutes) {
  Rig g(false);
  const auto asked = g.s().power_check->first;
  g.idle();
  EXPECT_TRUE(g.s().tables.empty());
  EXPECT_FALSE(g.s().running);
  ASSERT_TRUE(g.s().last_try);
  // The answer is taken again only once it is older than 599 s.
  g.s().last_try = steady_clock::now() - std::chrono::seconds(60);
  g.idle();
  EXPECT_EQ(g.s().power_check->first, asked);
  EXPECT_FALSE(g.s().running);
  g.s().power_check->first = steady_clock::now() - std::chrono::seconds(600);
  g.s().last_try = steady_clock::now() - std::chrono::seconds(60);
  g.idle();
  EXPECT_NE(g.s().power_check->first, asked);
  g.finish_jobs();
}

TEST(TableScrub, NothingWhileASyncRunsOrTheProfileIsDamaged) {
  struct Case {
    const char* name;
    bool syncing;
    bool damaged;
  } cases[] = {{"a sync run", true, false}, {"damage noted", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    g.with_markup("m1");
    if (c.syncing) {
      auto handle = g.r.w().jobs.spawn(g.r.rt->executor(), []() -> asio::awaitable<Done> { co_return Done(); }());
      g.r.w().sync().runs().sync_tasks.emplace(g.r.account, handle);
    }
    if (c.damaged) orvel_api::state::note_damage();
    g.idle();
    EXPECT_FALSE(g.s().running);
    EXPECT_FALSE(g.s().last_try);
    if (c.syncing) {
      // Neither the markup pass nor the fill ran.
      EXPECT_TRUE(scrub::MARKUP_LEFT);
      EXPECT_FALSE(scrub::FILLING);
      g.r.w().sync().runs().sync_tasks.clear();
    }
    g.finish_jobs();
  }
}

TEST(TableScrub, ADamagedTableIsNotedAndADirectoryChangeAnnounced) {
  struct Case {
    const char* name;
    bool passed;
  } cases[] = {{"passed or failed to check", true}, {"damaged", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    g.s().running = true;
    g.r.rt->block_on(g.r.w().finish(Done(Done::TableCheck{c.passed})));
    EXPECT_FALSE(g.s().running);
    EXPECT_EQ(orvel_api::state::DAMAGED.load(), !c.passed);
  }
}

TEST(IdleScrub, MarkupPassesEndWhenNothingIsLeft) {
  Rig g;
  scrub::AUTH_LEFT = false;
  g.idle();
  EXPECT_FALSE(scrub::MARKUP_LEFT);
  g.finish_jobs();
}

TEST(AuthFill, HeadersReadAgainRecordTheSenderDomain) {
  Rig g;
  scrub::MARKUP_LEFT = false;
  const std::string a = g.with_markup("a");
  const std::string b = g.with_markup("b");
  const std::string gone = g.with_markup("c");
  g.script->headers.emplace(a, signed_by("shop.example"));
  g.script->headers.emplace(b, signed_by("mail.example"));
  g.script->headers.emplace(gone, Err(SourceError(SourceError::Gone{})));
  g.idle();
  EXPECT_TRUE(scrub::FILLING);
  g.finish_jobs();
  EXPECT_FALSE(scrub::FILLING);
  EXPECT_EQ(g.auth(a), "shop.example");
  EXPECT_EQ(g.auth(b), "mail.example");
  // Gone: stored with empty headers, and never asked for again.
  EXPECT_EQ(g.auth(gone), "");
  g.idle();
  EXPECT_FALSE(scrub::FILLING);
  EXPECT_FALSE(scrub::AUTH_LEFT);
  EXPECT_EQ(g.script->asked.size(), 3u);
  g.finish_jobs();
}

TEST(AuthFill, AFailurePartWayKeepsWhatWasRead) {
  Rig g;
  scrub::MARKUP_LEFT = false;
  const std::string a = g.with_markup("a");
  const std::string b = g.with_markup("b");
  const std::string c = g.with_markup("c");
  g.script->headers.emplace(a, signed_by("one.example"));
  g.script->headers.emplace(b, signed_by("two.example"));
  g.idle();
  g.finish_jobs();
  EXPECT_EQ(g.auth(a), "one.example");
  EXPECT_EQ(g.auth(b), "two.example");
  EXPECT_FALSE(g.auth(c));
  EXPECT_TRUE(scrub::AUTH_LEFT);
  EXPECT_FALSE(scrub::FILLING);
}

TEST(AuthFill, AFirstFailureStoresNothingAndTheAccountIsChosenAgain) {
  Rig g;
  scrub::MARKUP_LEFT = false;
  const std::string a = g.with_markup("a");
  g.idle();
  g.finish_jobs();
  EXPECT_FALSE(g.auth(a));
  EXPECT_TRUE(scrub::AUTH_LEFT);
  EXPECT_FALSE(scrub::FILLING);
  g.script->headers.emplace(a, signed_by("late.example"));
  g.idle();
  g.finish_jobs();
  EXPECT_EQ(g.auth(a), "late.example");
}

TEST(AuthFill, NoFillStartsOffline) {
  Rig g;
  const std::string a = g.with_markup("a");
  g.script->headers.emplace(a, signed_by("shop.example"));
  g.r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  g.idle();
  EXPECT_FALSE(scrub::FILLING);
  EXPECT_TRUE(scrub::AUTH_LEFT);
  // The table scrub still runs.
  EXPECT_TRUE(g.s().running);
  g.finish_jobs();
  EXPECT_TRUE(g.script->asked.empty());
}

TEST(LaunchCheck, AtMostOnceADay) {
  using namespace std::chrono;
  const auto at = [](std::int64_t ms_ago, std::int64_t extra_ns) {
    return file_clock::from_sys(sys_time<nanoseconds>(milliseconds(kNow - ms_ago)) - nanoseconds(extra_ns));
  };
  struct Case {
    const char* name;
    std::optional<file_clock::time_point> marker;
    bool damaged;
    bool checks;
  } cases[] = {
      {"no marker", std::nullopt, false, true},
      {"checked an hour ago", at(3'600'000, 0), false, false},
      {"exactly a day ago", at(86'400'000, 0), false, false},
      {"a day and half a second ago", at(86'400'500, 0), false, true},
      {"a day and a nanosecond ago", at(86'400'000, 1), false, true},
      {"dated in the future", at(-1000, 0), false, true},
      {"damage already noted", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    const fs::path marker = g.r.w().profile / "last-check";
    fs::remove(marker);
    if (c.marker) {
      std::ofstream(marker).put('x');
      fs::last_write_time(marker, *c.marker);
    }
    if (c.damaged) orvel_api::state::note_damage();
    g.launch();
    EXPECT_EQ(!g.r.w().jobs.is_empty(), c.checks);
    g.finish_jobs();
    if (c.checks) {
      // A healthy profile: the marker is written afresh, empty.
      ASSERT_TRUE(fs::exists(marker));
      EXPECT_EQ(fs::file_size(marker), 0u);
      EXPECT_FALSE(orvel_api::state::DAMAGED.load());
    } else {
      EXPECT_EQ(fs::exists(marker), c.marker.has_value());
      if (c.marker) { EXPECT_EQ(fs::last_write_time(marker), *c.marker); }
    }
  }
}

}  // namespace scrub_test
}  // namespace orvel_engine::worker
