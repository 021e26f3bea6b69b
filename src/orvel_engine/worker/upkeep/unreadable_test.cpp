#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/salvage.hpp"

namespace orvel_engine::worker {
namespace unreadable_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using drafts_testing::answered_as;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Change;
using orvel_source::SourceError;

constexpr std::uint32_t kSeed = 20261228;
constexpr std::int64_t kNow = 1'800'000'000'000;

struct Pinned {
  Pinned() { orvel_core::time::NOW.store(kNow); }
  ~Pinned() { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }
};

// What the server answers now for each message read again; a message named
// in `hang` is never answered (its reader tells `reached` first).
struct Script {
  std::map<std::string, Done::Reread::Read> reads;
  std::vector<std::string> asked;
  std::string hang;
  std::optional<orvel_core::task::OneshotSender<bool>> reached;
  std::optional<orvel_core::task::OneshotReceiver<bool>> never;
};

class RereadSource : public testing::ForwardingSource {
 public:
  RereadSource(std::unique_ptr<orvel_source::Source> inner, std::shared_ptr<Script> script)
      : ForwardingSource(std::move(inner)), script_(std::move(script)) {}
  orvel_source::Pending<std::vector<Change>> reread(std::string_view entry) override {
    const std::string id(entry);
    script_->asked.push_back(id);
    if (id == script_->hang) {
      script_->reached->send(true);
      auto waiting = script_->never->async_wait();
      (void)co_await std::move(waiting);
      co_return Err(SourceError(SourceError::Offline{}));
    }
    auto found = script_->reads.find(id);
    if (found == script_->reads.end()) co_return Err(SourceError(SourceError::Offline{}));
    co_return found->second;
  }

 private:
  std::shared_ptr<Script> script_;
};

class RereadOpener : public SourceOpener {
 public:
  explicit RereadOpener(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote, const fs::path& profile) override {
    if (fail) co_return Err(Fault(Fault::Offline{}));
    auto inner = co_await SourceOpener::open_source(remote, profile);
    if (!inner) co_return inner;
    inner->source = std::make_unique<RereadSource>(std::move(inner->source), script_);
    co_return inner;
  }
  bool fail = false;

 private:
  std::shared_ptr<Script> script_;
};

struct Rig {
  Rig() : r(kSeed) {
    r.w().sync().runs().set_opener(opener);
    auto box = r.w().store.connection().query_one<std::string>(
        "SELECT id FROM collections WHERE a=?1 AND role='inbox'", r.account);
    EXPECT_TRUE(box);
    if (box) inbox = *box;
  }
  // A message whose first read failed, due for its retry.
  std::string unreadable(const std::string& name) {
    const std::string id = r.account + ":" + name;
    auto placed = r.w().store.intake().ingest_target(
        r.account,
        orvel_source::unreadable_entry(id, "c-" + name, kNow - 5000, {inbox}, "unreadableMessage"));
    EXPECT_TRUE(placed);
    r.run("UPDATE entry_problem SET next_ms=" + std::to_string(kNow - 1) + " WHERE entry='" + id + "'");
    return id;
  }
  // The message as it reads now.
  std::vector<Change> readable(const std::string& id, const std::string& name) {
    orvel_source::Entry e;
    e.id = id;
    e.conversation = "c-" + name;
    e.author = orvel_source::Actor{"Ann", "ann@x.example"};
    e.preview = "the whole text of " + name;
    e.boxes = {inbox};
    e.date_ms = kNow - 5000;
    return {Change::RemoveEntry{id},
            Change::Conversation{orvel_source::Conversation{"c-" + name, "Hello " + name, "People", kNow - 5000, false}},
            Change::Entry{std::move(e)}};
  }
  std::size_t tick() {
    return r.rt->block_on([](Worker& w) -> asio::awaitable<std::size_t> {
      auto n = w.upkeep().problems_tick();
      EXPECT_TRUE(n);
      co_return n ? *n : 0;
    }(r.w()));
  }
  void finish_jobs() {
    r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty()) {
        if (auto job = co_await w.jobs.async_join_next(); job && *job) co_await w.finish(std::move(**job));
      }
    }(r.w()));
  }
  // (tries, next_ms) of the message's problem row; none when it has none.
  std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> problem(const std::string& id) {
    auto rows = r.w().store.connection().query_rows<std::int64_t, std::optional<std::int64_t>>(
        "SELECT tries,next_ms FROM entry_problem WHERE entry=?1", id);
    EXPECT_TRUE(rows);
    if (!rows || rows->empty()) return std::nullopt;
    const auto& [tries, next] = rows->front();
    return std::make_pair(tries, next);
  }

  Pinned pinned;
  job_rig::JobRig r;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<RereadOpener> opener = std::make_shared<RereadOpener>(script);
  std::string inbox;
};

TEST(Reread, WhatReadsNowIsStoredWholeAndTheRestWaits) {
  Rig g;
  const std::string ok = g.unreadable("ok");
  const std::string gone = g.unreadable("gone");
  const std::string missing = g.unreadable("missing");
  const std::string big = g.unreadable("big");
  const std::string offline = g.unreadable("offline");
  g.script->reads.emplace(ok, g.readable(ok, "ok"));
  g.script->reads.emplace(gone, Err(SourceError(SourceError::Gone{})));
  orvel_source::ProviderFailure not_found;
  not_found.kind = orvel_source::FailureKind::NotFound;
  g.script->reads.emplace(missing, Err(SourceError(SourceError::Provider{not_found})));
  g.script->reads.emplace(big, Err(SourceError(SourceError::Limit{})));

  EXPECT_EQ(g.tick(), 5u);
  g.finish_jobs();
  EXPECT_TRUE(g.r.w().upkeep().rereads().rereading.empty());

  // Stored whole: its real title, author and text, and no problem left.
  EXPECT_EQ(g.r.count("SELECT count(*) FROM entries WHERE id='" + ok +
                      "' AND author='Ann' AND preview='the whole text of ok'"),
            1);
  EXPECT_EQ(g.r.count("SELECT count(*) FROM conversations WHERE id='c-ok' AND title='Hello ok'"), 1);
  EXPECT_FALSE(g.problem(ok));
  // Gone from the server: removed here too.
  for (const auto& id : {gone, missing}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(g.r.count("SELECT count(*) FROM entries WHERE id='" + id + "'"), 0);
    EXPECT_FALSE(g.problem(id));
  }
  // Still unreadable: one more failed try, ten minutes on.
  EXPECT_EQ(g.problem(big), std::make_pair(std::int64_t{1}, std::optional<std::int64_t>(kNow + 600'000)));
  EXPECT_EQ(g.r.count("SELECT count(*) FROM entry_problem WHERE entry='" + big + "' AND reason='messageTooLarge'"),
            1);
  // A failure of the connection: five minutes on, no try counted.
  EXPECT_EQ(g.problem(offline), std::make_pair(std::int64_t{0}, std::optional<std::int64_t>(kNow + 300'000)));
  EXPECT_EQ(g.r.count("SELECT count(*) FROM entries WHERE id='" + offline + "'"), 1);
}

TEST(Reread, AnEntryBeingReadIsPostponedAndNotReadTwice) {
  Rig g;
  const std::string id = g.unreadable("slow");
  EXPECT_EQ(g.tick(), 1u);
  g.r.run("UPDATE entry_problem SET next_ms=" + std::to_string(kNow - 1));
  EXPECT_EQ(g.tick(), 0u);
  EXPECT_EQ(g.problem(id), std::make_pair(std::int64_t{0}, std::optional<std::int64_t>(kNow + 300'000)));
  g.finish_jobs();
  EXPECT_EQ(g.script->asked, std::vector<std::string>{id});
}

TEST(Reread, ASourceThatCannotOpenLeavesTheEntriesPostponed) {
  Rig g;
  const std::string id = g.unreadable("far");
  g.opener->fail = true;
  EXPECT_EQ(g.tick(), 1u);
  g.finish_jobs();
  EXPECT_EQ(g.problem(id), std::make_pair(std::int64_t{0}, std::optional<std::int64_t>(kNow + 300'000)));
  bool logged = false;
  for (const auto& line : log::recent_log())
    if (line.label == "reread: account not reachable" && line.detail == g.r.account + " Offline (1 messages)")
      logged = true;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(g.r.w().upkeep().rereads().rereading.empty());
}

TEST(Reread, AHundredDueEntriesAreTakenSixtyFourAtATime) {
  Rig g;
  for (int i = 0; i < 100; ++i) g.unreadable("m" + std::to_string(100 + i));
  EXPECT_EQ(g.tick(), 64u);
  g.finish_jobs();
  EXPECT_EQ(g.tick(), 36u);
  g.finish_jobs();
  EXPECT_EQ(g.script->asked.size(), 100u);
  EXPECT_EQ(g.tick(), 0u);
}

TEST(Reread, RetryRequestsAreAnsweredWhenTheReadsEnd) {
  Rig g;
  // Nothing to read: answered at once with none.
  auto none = g.r.ask(cmd::RetryUnreadable{std::nullopt});
  ASSERT_TRUE(none) << answered_as(none);
  EXPECT_EQ(std::get<Answer::Count>(none->v).value, 0u);
  // An unknown account is refused and changes nothing.
  const std::string later = g.unreadable("later");
  g.r.run("UPDATE entry_problem SET next_ms=" + std::to_string(kNow + 9'000'000));
  EXPECT_EQ(answered_as(g.r.ask(cmd::RetryUnreadable{std::string("nobody@x.example")})),
            answered_as(Outcome(Err(Fault(Fault::Invalid{})))));
  EXPECT_EQ(g.problem(later), std::make_pair(std::int64_t{0}, std::optional<std::int64_t>(kNow + 9'000'000)));
  // Not due yet, but retried now: the request waits for the read and counts it.
  const std::string ok = g.unreadable("ok");
  g.r.run("UPDATE entry_problem SET next_ms=" + std::to_string(kNow + 9'000'000));
  g.script->reads.emplace(ok, g.readable(ok, "ok"));
  auto counted = g.r.ask(cmd::RetryUnreadable{g.r.account});
  ASSERT_TRUE(counted) << answered_as(counted);
  EXPECT_EQ(std::get<Answer::Count>(counted->v).value, 1u);
  EXPECT_FALSE(g.problem(ok));
  EXPECT_EQ(g.problem(later), std::make_pair(std::int64_t{0}, std::optional<std::int64_t>(kNow + 300'000)));
}

TEST(Reread, AKillInTheMiddleLeavesAnIntactProfile) {
  Rig g;
  const std::string first = g.unreadable("first");
  const std::string second = g.unreadable("second");
  g.script->reads.emplace(first, g.readable(first, "first"));
  g.script->hang = second;
  auto [reached_tx, reached_rx] = orvel_core::task::oneshot<bool>();
  auto [never_tx, never_rx] = orvel_core::task::oneshot<bool>();
  g.script->reached.emplace(std::move(reached_tx));
  g.script->never.emplace(std::move(never_rx));
  EXPECT_EQ(g.tick(), 2u);
  auto reached = g.r.rt->block_on(reached_rx.async_wait());
  ASSERT_TRUE(reached);
  // The task dies half-way; nothing it read reaches the profile.
  g.r.w().jobs.abort_all();
  const fs::path profile = g.r.w().profile;
  EXPECT_TRUE(orvel_store::salvage::whole_ok(profile));
  for (const auto& id : {first, second}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(g.r.count("SELECT count(*) FROM entries WHERE id='" + id + "'"), 1);
    EXPECT_EQ(g.problem(id), std::make_pair(std::int64_t{0}, std::optional<std::int64_t>(kNow + 300'000)));
  }
  auto dangling = g.r.w().store.connection().query_rows<std::string>("PRAGMA foreign_key_check");
  ASSERT_TRUE(dangling);
  EXPECT_TRUE(dangling->empty());
}

}  // namespace unreadable_test
}  // namespace orvel_engine::worker
