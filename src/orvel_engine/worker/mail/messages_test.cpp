#include <gtest/gtest.h>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"

namespace orvel_engine::worker::messages_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using testing::count;
using testing::fault_text;
using testing::ok_text;
using testing::run;
using testing::text;

class Messages : public testing::DemoMail {
 protected:
  // The entries of one of the account's inbox conversations, by id.
  std::vector<std::string> inbox_entries(const std::string& account) {
    const auto conversation = rig.unread_inbox(account);
    auto rows = worker().store.connection().query_rows<std::string>(
        "SELECT id FROM entries WHERE a=?1 AND conversation=?2 ORDER BY id", account, conversation);
    std::vector<std::string> out;
    if (rows)
      for (auto& [id] : *rows) out.push_back(id);
    return out;
  }
  std::int64_t groups() { return count(worker(), "SELECT count(*) FROM write_group"); }
};

TEST_F(Messages, TrashCountsQueuedEntriesAndAnnouncesOnlyWhenAny) {
  rig.make_writable(1);
  Worker& w = worker();
  const auto entries = inbox_entries(a);
  ASSERT_FALSE(entries.empty());
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::uint64_t counted;
    std::int64_t new_groups;
    bool announced;
  } cases[] = {
      {"no entries", {}, 0, 0, false},
      {"unknown entries", {"no-such-1", "no-such-2"}, 0, 0, false},
      {"inbox entries and an unknown one", {entries[0], "no-such-3"}, 1, 1, true},
      {"an entry already going to the trash", {entries[0]}, 1, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)rig.changes();
    const auto before = groups();
    EXPECT_EQ(text(run(w, cmd::TrashMessages{a, c.entries})), ok_text(Answer::Count{c.counted}));
    EXPECT_EQ(groups() - before, c.new_groups);
    auto seen = rig.changes();
    EXPECT_EQ(!seen.empty(), c.announced);
    if (!seen.empty()) {
      EXPECT_TRUE(seen[0].directory && seen[0].list && seen[0].reader);
      EXPECT_EQ(std::vector<std::string>(seen[0].accounts.begin(), seen[0].accounts.end()),
                std::vector<std::string>{a});
    }
  }
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_job WHERE verb='trash' AND entry='" + entries[0] + "'"), 1);
}

TEST_F(Messages, RefusalsChangeNothing) {
  Worker& w = worker();
  const auto entries = inbox_entries(b);
  ASSERT_FALSE(entries.empty());
  (void)rig.changes();
  struct Case {
    const char* name;
    cmd::Command command;
    std::string fault;
  } cases[] = {
      {"trash in an account that may not change mail", cmd::TrashMessages{b, entries},
       fault_text(Fault(Fault::ReadOnly{}))},
      {"trash nothing in such an account", cmd::TrashMessages{b, {}}, fault_text(Fault(Fault::ReadOnly{}))},
      {"trash in an unknown account", cmd::TrashMessages{"nobody", entries}, fault_text(Fault(Fault::Invalid{}))},
      {"look-up in an unknown account", cmd::LookUpMessages{"nobody", std::nullopt, {"m1"}},
       fault_text(Fault(Fault::Invalid{}))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(run(w, std::move(c.command))), c.fault);
  }
  EXPECT_EQ(groups(), 0);
  EXPECT_TRUE(rig.changes().empty());
}

TEST_F(Messages, LookUpOutsideGmailIsRefused) {
  auto got = run(worker(), cmd::LookUpMessages{b, std::string("<x@example.com>"), {"m1"}});
  ASSERT_TRUE(got && !*got) << text(got);
  auto* provider = std::get_if<Fault::Provider>(&got->error().v);
  ASSERT_TRUE(provider) << text(got);
  EXPECT_EQ(std::string_view(provider->value.reason), "lookUpGmailOnly");
  EXPECT_EQ(provider->value.kind, orvel_source::FailureKind::InvalidRequest);
  EXPECT_EQ(std::string_view(provider->value.domain), "client");
  EXPECT_FALSE(provider->value.status);
  EXPECT_TRUE(rig.changes().empty());
}

// Look-ups run as jobs: a runtime drives them, and every answer the worker
// sends is kept per request.
class LookUps : public Messages {
 protected:
  void SetUp() override {
    Messages::SetUp();
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built);
    rt = std::move(*built);
    rig.make_writable(1);  // `a` becomes a Google account
    // As in a program built with a Google client of its own.
    worker().accounts().setup().google_built_in = true;
  }
  void TearDown() override {
    if (rig.worker) worker().jobs.abort_all();
    if (rt) rt->shutdown();
  }

  // Gives the command as request `id`, runs its jobs to their end, and
  // returns every answer `id` received.
  std::vector<Outcome> answers(std::uint64_t id, cmd::Command c) {
    Worker& w = worker();
    auto now = rt->block_on(w.command(id, std::move(c), api::Asker::Local));
    if (now) w.reply(id, std::move(*now));
    rt->block_on([](Worker& w) -> boost::asio::awaitable<void> {
      while (!w.jobs.is_empty()) {
        auto job = co_await w.jobs.async_join_next();
        if (job && *job) co_await w.finish(std::move(**job));
      }
    }(w));
    std::vector<Outcome> out;
    while (auto e = rig.events->try_recv())
      if (auto* r = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
        if (r->id == id) out.push_back(std::move(r->result));
    return out;
  }

  // What the stand-in look-up was asked.
  struct Asked {
    std::string account;
    std::optional<std::string> mid;
    std::vector<std::string> entries;
  };
  // A look-up that records what it is asked and gives `result`.
  void look_up_gives(orvel_core::Result<std::vector<orvel_source::Change>, orvel_source::SourceError> result) {
    worker().mail().lookups().look_up = [this, result](Remote remote, std::optional<std::string> mid,
                                                      std::vector<std::string> entries)
        -> boost::asio::awaitable<orvel_core::Result<std::vector<orvel_source::Change>, orvel_source::SourceError>> {
      asked.push_back({remote.account, std::move(mid), std::move(entries)});
      co_return result;
    };
  }

  std::unique_ptr<orvel_core::task::Runtime> rt;
  std::vector<Asked> asked;
};

TEST_F(LookUps, FoundMessagesAreTakenInCountedAndAnnounced) {
  const auto entries = inbox_entries(a);
  ASSERT_FALSE(entries.empty());
  // A message read back replaces the stored one; one that is new is added.
  const std::string fresh = a + ":g:m:fresh1";
  std::vector<orvel_source::Change> changes{orvel_source::Change(orvel_source::Change::RemoveEntry{entries[0]}),
                                            orvel_source::Change(orvel_source::Change::RemoveEntry{fresh})};
  for (auto& c : orvel_source::unreadable_entry(fresh, a + ":g:t:fresh1", 1'700'000'000'000, {}, "test"))
    changes.push_back(std::move(c));
  look_up_gives(changes);
  (void)rig.changes();
  auto got = answers(21, cmd::LookUpMessages{a, std::string("<x@example.com>"), {entries[0], "other"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0]), ok_text(Answer::Count{1}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].account, a);
  EXPECT_EQ(asked[0].mid, std::optional<std::string>("<x@example.com>"));
  EXPECT_EQ(asked[0].entries, (std::vector<std::string>{entries[0], "other"}));
  EXPECT_EQ(count(worker(), "SELECT count(*) FROM entries WHERE id='" + fresh + "'"), 1);
  EXPECT_EQ(count(worker(), "SELECT count(*) FROM entries WHERE id='" + entries[0] + "'"), 0);
  auto seen = rig.changes();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen[0].directory && seen[0].list && seen[0].reader);
  EXPECT_FALSE(seen[0].whole_account);
  EXPECT_EQ(std::vector<std::string>(seen[0].accounts.begin(), seen[0].accounts.end()), std::vector<std::string>{a});
}

TEST_F(LookUps, RefusalsAndFailuresAreAnsweredOnceAndChangeNothing) {
  const auto entries = inbox_entries(a);
  ASSERT_FALSE(entries.empty());
  const auto stored = count(worker(), "SELECT count(*) FROM entries");
  struct Case {
    const char* name;
    bool look_up;  // the Gmail side gave a look-up
    orvel_source::SourceError error;
    std::string account;
    std::string fault;
    std::size_t calls;
  } cases[] = {
      {"no look-up in this engine", false, orvel_source::SourceError::Offline{}, a,
       fault_text(Fault(Fault::Invalid{})), 0},
      {"the provider cannot be reached", true, orvel_source::SourceError::Offline{}, a,
       fault_text(Fault::from(orvel_source::SourceError::Offline{})), 1},
      {"the grant is refused", true, orvel_source::SourceError::Authorization{}, a,
       fault_text(Fault::from(orvel_source::SourceError::Authorization{})), 1},
      {"an unknown account", true, orvel_source::SourceError::Offline{}, "nobody",
       fault_text(Fault(Fault::Invalid{})), 0},
  };
  std::uint64_t id = 30;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    worker().mail().lookups().look_up = nullptr;
    if (c.look_up) look_up_gives(orvel_core::Err(c.error));
    (void)rig.changes();
    auto got = answers(++id, cmd::LookUpMessages{c.account, std::nullopt, {entries[0]}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0]), c.fault);
    EXPECT_EQ(asked.size(), c.calls);
    EXPECT_EQ(count(worker(), "SELECT count(*) FROM entries"), stored);
    EXPECT_TRUE(rig.changes().empty());
  }
}

TEST_F(LookUps, AnAccountThatMustSignInAgainIsNotLookedUp) {
  look_up_gives(std::vector<orvel_source::Change>{});
  ASSERT_TRUE(rig.sql("UPDATE google_accounts SET needs_auth=1 WHERE a='" + a + "'"));
  auto got = answers(40, cmd::LookUpMessages{a, std::nullopt, {}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0]), fault_text(Fault(Fault::AuthRequired{})));
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace orvel_engine::worker::messages_test
