#include <gtest/gtest.h>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace setup_results_test {

using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_source::SendAs;
using orvel_source::WritableFolder;

// A Gmail account "g" and an IMAP account "mail" with write-back, both
// watched.
struct Rig : testing::AccountRig {
  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_outbox}) {
    EXPECT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('g','G','google','Me','me@gmail.example',0,'labels',1);"
        "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','builtin:google','cg');"
        "INSERT INTO accounts VALUES('mail','Work','imap','Me','me@example.com',0,'folders',1);"
        "INSERT INTO collections VALUES('mail','mail:box:S','Snoozed','custom');"
        "INSERT INTO write_policy VALUES('mail',NULL,NULL);"));
    w().accounts().track("g");
    w().accounts().track("mail");
  }
  std::uint64_t generation(const std::string& a) { return w().sync().runs().watches.at(a).generation; }

  // Routes `done` as a finished job.
  void finish(Done done) { rt->block_on(w().finish(std::move(done))); }
  std::uint64_t request() {
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = w().ask(std::move(tx));
    receivers.emplace(id, std::move(rx));
    return id;
  }
  std::optional<Outcome> taken(std::uint64_t id) {
    auto got = receivers.at(id).try_take();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  std::map<std::uint64_t, orvel_core::task::OneshotReceiver<Outcome>> receivers;
};

TEST(SetupResults, ASendAsRefreshIsSavedOnlyForTheSameAccount) {
  const std::vector<SendAs> two = {{"me@gmail.example", "Me", true, true, "", ""},
                                   {"alias@example.org", "Alias", false, true, "<b>A</b>", "A"}};
  struct Case {
    std::string name;
    bool same_generation;
    orvel_core::Result<std::vector<SendAs>, Fault> outcome;
    Outcome want;
    std::int64_t rows;  // send-as rows afterwards (one was there before)
  };
  const std::vector<Case> cases = {
      {"two identities", true, two, Outcome(Answer(Answer::Count{2})), 2},
      {"an empty list is saved too", true, std::vector<SendAs>{}, Outcome(Answer(Answer::Count{0})), 0},
      {"the account changed meanwhile", false, two, Outcome(Err(Fault(Fault::Stale{}))), 1},
      {"a failed refresh", true, Err(Fault(Fault::Offline{})), Outcome(Err(Fault(Fault::Offline{}))), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.rig.sql("INSERT INTO send_as VALUES('g','old@example.org','Old',0,1);"));
    const std::uint64_t id = r.request();
    const std::uint64_t generation = r.generation("g") + (c.same_generation ? 0 : 1);
    r.finish(Done(Done::SendAs{id, "g", generation, c.outcome}));
    EXPECT_EQ(r.taken(id), std::optional<Outcome>(c.want));
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM send_as WHERE a='g'"), c.rows);
  }
}

TEST(SetupResults, TheSnoozeFolderJobKeepsTheWritableFolders) {
  const std::vector<WritableFolder> folders = {{"mail:box:S", true, true}};
  struct Case {
    std::string name;
    bool same_generation;
    bool policy;
    orvel_core::Result<Done::SnoozeFound, Fault> outcome;
    orvel_core::Result<void, Fault> want;
    std::int64_t rows;
  };
  const std::vector<Case> cases = {
      {"found", true, true, Done::SnoozeFound{std::nullopt, folders}, {}, 1},
      {"the account changed meanwhile", false, true, Done::SnoozeFound{std::nullopt, folders},
       Err(Fault(Fault::Stale{})), 0},
      {"no write-back any more", true, false, Done::SnoozeFound{std::nullopt, folders}, Err(Fault(Fault::Stale{})),
       0},
      {"the folder was not made", true, true, Err(Fault(Fault::Offline{})), Err(Fault(Fault::Offline{})), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (!c.policy) { ASSERT_TRUE(r.rig.sql("DELETE FROM write_policy WHERE a='mail';")); }
    Done::SnoozeFolders done{"mail", r.generation("mail") + (c.same_generation ? 0 : 1), c.outcome};
    const Outcome got = r.w().accounts().apply_snooze_folders(done);
    if (c.want)
      EXPECT_EQ(got, Outcome(Answer(Answer::Configured{})));
    else
      EXPECT_EQ(got, Outcome(Err(c.want.error())));
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM write_folder WHERE a='mail'"), c.rows);
  }
}

TEST(SetupResults, TheSnoozesThatWaitedForTheFolderAreAnswered) {
  Rig r;
  const std::uint64_t id = r.request();
  r.w().triage().state().pending_snoozes["mail"].push_back({orvel_api::list::Key{"mail", "c1"}, id, 1});
  r.finish(Done(Done::SnoozeFolders{"mail", r.generation("mail") + 1, Done::SnoozeFound{}}));
  EXPECT_EQ(r.taken(id), std::optional<Outcome>(Outcome(Err(Fault(Fault::Stale{})))));
  EXPECT_FALSE(r.w().triage().state().pending_snoozes.contains("mail"));
}

}  // namespace setup_results_test
}  // namespace orvel_engine::worker
