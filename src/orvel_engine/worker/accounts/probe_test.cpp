// The direct probe of a stored conversation: the owner's checks, the walk
// over the provider 32 messages at a time, the counts by box and flag, and
// the answer when the account's watch was replaced meanwhile.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/sync.hpp"

namespace orvel_engine::worker {
namespace probe_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using drafts_testing::answered_as;
using drafts_testing::fault_of;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Change;
using orvel_source::SourceError;

constexpr std::uint32_t kSeed = 20261231;

using Reported = Result<std::optional<std::vector<Change>>, SourceError>;

// What the provider is asked and how it answers: call `n` (from 0) with its
// targets gets `answer(n)`.
struct Script {
  std::mutex mu;
  std::vector<std::vector<orvel_source::Target>> calls;
  std::function<Reported(std::size_t)> answer = [](std::size_t) { return Reported(std::vector<Change>{}); };
  std::optional<Fault> refuse_open;
  int opened = 0;

  std::vector<std::vector<orvel_source::Target>> asked() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// The demonstration source, its probe answered by the script.
class ProbedSource : public testing::ForwardingSource {
 public:
  ProbedSource(std::unique_ptr<orvel_source::Source> inner, std::shared_ptr<Script> script)
      : ForwardingSource(std::move(inner)), script_(std::move(script)) {}
  orvel_source::Pending<std::optional<std::vector<Change>>> probe(orvel_source::ProbeRequest request) override {
    EXPECT_FALSE(request.options);
    std::size_t n = 0;
    {
      std::lock_guard lock(script_->mu);
      n = script_->calls.size();
      script_->calls.push_back(request.targets);
    }
    co_return script_->answer(n);
  }

 private:
  std::shared_ptr<Script> script_;
};

class ProbedOpener : public SourceOpener {
 public:
  explicit ProbedOpener(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote, const fs::path& profile) override {
    {
      std::lock_guard lock(script_->mu);
      ++script_->opened;
      if (script_->refuse_open) co_return Err(*script_->refuse_open);
    }
    auto inner = co_await SourceOpener::open_source(remote, profile);
    if (!inner) co_return inner;
    inner->source = std::make_unique<ProbedSource>(std::move(inner->source), script_);
    co_return inner;
  }

 private:
  std::shared_ptr<Script> script_;
};

Change entry(std::string id, std::vector<std::string> boxes, bool unread, bool starred) {
  orvel_source::Entry e;
  e.id = std::move(id);
  e.boxes = std::move(boxes);
  e.unread = unread;
  e.starred = starred;
  return Change{Change::Entry{std::move(e)}};
}

// A demonstration account with a conversation of `members` stored messages,
// one minute apart, whose ids do not sort as their dates do.
struct ProbeRig : job_rig::JobRig {
  explicit ProbeRig(int members = 33) : JobRig(kSeed) {
    w().sync().runs().set_opener(std::make_shared<ProbedOpener>(script));
    std::string sql = "INSERT INTO conversations VALUES('" + account + "','c-probe','Probe',1,'p',0);";
    for (int i = 0; i < members; ++i) {
      const std::string id = "p-" + std::to_string(members - i);
      ids.push_back(id);
      sql += "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" +
             account + "','" + id + "','c-probe','Ann','ann@x.example'," + std::to_string(1000000 + i * 60000) +
             ",'p',0,0);";
    }
    run(sql);
  }
  cmd::Probe probe(std::string conversation = "c-probe") { return cmd::Probe{{account, std::move(conversation)}}; }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::vector<std::string> ids;  // in date order
};

std::string probed_as(const Outcome& o) {
  if (!o) return answered_as(o);
  const auto* p = std::get_if<Answer::Probed>(&o->v);
  if (!p) return answered_as(o);
  std::string out = "members " + std::to_string(p->members) + " unread " + std::to_string(p->unread) +
                    " starred " + std::to_string(p->starred) + " boxes";
  for (const auto& [box, n] : p->boxes) out += " " + box + "=" + std::to_string(n);
  return out;
}

TEST(DirectProbe, AsksThirtyTwoMessagesAtATimeAndCountsBoxesAndFlags) {
  ProbeRig r;
  ASSERT_TRUE(r.rt);
  r.script->answer = [](std::size_t n) -> Reported {
    if (n == 0)
      return std::vector<Change>{
          entry("p-33", {"inbox", "work"}, true, false),
          // No boxes: only its flags count.
          entry("p-32", {}, true, true),
          Change{Change::Flags{"p-31", false, true}},
          // Where a message lies, with its flags, as IMAP reports it.
          Change{Change::Place{"p-30", {"inbox"}, true, true}},
          // Neither a message nor its flags: passed over.
          Change{Change::Counts{"inbox", 9, 9, false}},
      };
    // A box named twice counts twice.
    return std::vector<Change>{entry("p-1", {"archive", "archive"}, true, false)};
  };
  // Fewer messages reported than stored: `members` is the stored count.
  EXPECT_EQ(probed_as(r.ask(r.probe())), "members 33 unread 4 starred 3 boxes archive=2 inbox=2 work=1");

  const auto calls = r.script->asked();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].size(), 32u);
  ASSERT_EQ(calls[1].size(), 1u);
  // Each entry by its id alone, in the store's order.
  std::vector<std::string> asked;
  for (const auto& call : calls)
    for (const auto& t : call) {
      EXPECT_FALSE(t.hint) << t.id;
      asked.push_back(t.id);
    }
  EXPECT_EQ(asked, r.ids);
  EXPECT_EQ(r.script->opened, 1);
}

TEST(DirectProbe, AFailingCallEndsTheWalkWithItsFault) {
  struct Case {
    const char* name;
    std::function<Reported(std::size_t)> answer;
    std::optional<Fault> refuse_open;
    std::string want;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"a message gone from the provider", [](std::size_t) -> Reported { return std::nullopt; }, std::nullopt,
       fault_of(Fault(Fault::Stale{})), 1},
      {"the first chunk refused",
       [](std::size_t) -> Reported { return Err(SourceError(SourceError::Throttled{})); }, std::nullopt,
       fault_of(Fault::from(SourceError(SourceError::Throttled{}))), 1},
      {"the second chunk refused, the first's counts dropped",
       [](std::size_t n) -> Reported {
         if (n == 0) return std::vector<Change>{entry("p-33", {"inbox"}, true, true)};
         return Err(SourceError(SourceError::Offline{}));
       },
       std::nullopt, fault_of(Fault::from(SourceError(SourceError::Offline{}))), 2},
      {"the grant refused by the provider",
       [](std::size_t) -> Reported { return Err(SourceError(SourceError::Authorization{})); }, std::nullopt,
       fault_of(Fault(Fault::AuthRequired{})), 1},
      {"the source does not open", nullptr, Fault(Fault::AuthRequired{}), fault_of(Fault(Fault::AuthRequired{})), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig r;
    ASSERT_TRUE(r.rt);
    if (c.answer) r.script->answer = c.answer;
    r.script->refuse_open = c.refuse_open;
    EXPECT_EQ(probed_as(r.ask(r.probe())), c.want);
    EXPECT_EQ(r.script->asked().size(), c.calls);
  }
}

TEST(DirectProbe, TheOwnerRefusesAtOnceWithoutAskingTheProvider) {
  ProbeRig r;
  ASSERT_TRUE(r.rt);
  auto name = r.w().store.connection().query_one<std::string>("SELECT name FROM accounts WHERE id='" + r.account + "'");
  ASSERT_TRUE(name);
  ASSERT_NE(*name, r.account);
  const std::string invalid = fault_of(Fault(Fault::Invalid{}));
  struct Case {
    const char* name;
    cmd::Probe command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the account by its name", cmd::Probe{{*name, "c-probe"}}, invalid},
      {"an account not watched", cmd::Probe{{"nobody", "c-probe"}}, invalid},
      {"a conversation without stored messages", r.probe("c-none"), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probed_as(r.ask(c.command)), c.want);
  }
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  EXPECT_EQ(probed_as(r.ask(r.probe())), fault_of(Fault(Fault::Offline{})));
  EXPECT_EQ(r.script->opened, 0);
  EXPECT_TRUE(r.script->asked().empty());
}

TEST(DirectProbe, AnAccountWatchedAnewMeanwhileAnswersStale) {
  ProbeRig r(3);
  ASSERT_TRUE(r.rt);
  r.script->answer = [](std::size_t) -> Reported { return std::vector<Change>{entry("p-1", {"inbox"}, true, false)}; };
  const std::uint64_t id = 90;
  cmd::Command probe(r.probe());
  auto now = r.rt->block_on(r.w().command(id, std::move(probe), api::Asker::Local));
  ASSERT_FALSE(now);
  // Signed in again while the provider is asked.
  r.w().accounts().track(r.account);
  r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
    while (!w.jobs.is_empty()) {
      if (auto job = co_await w.jobs.async_join_next(); job && *job) co_await w.finish(std::move(**job));
    }
  }(r.w()));
  std::vector<Outcome> got;
  while (auto e = r.rig.events->try_recv())
    if (auto* reply = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
      if (reply->id == id) got.push_back(std::move(reply->result));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(probed_as(got[0]), fault_of(Fault(Fault::Stale{})));
  // The same probe on the new watch is answered.
  EXPECT_EQ(probed_as(r.ask(r.probe())), "members 3 unread 1 starred 0 boxes inbox=1");
}

}  // namespace probe_test
}  // namespace orvel_engine::worker
