// Beginning send checks, the step check and the default sender, on a
// demonstration profile whose first two accounts may send.

#include "orvel_engine/worker/drafts/send_check_commands.hpp"

#include <gtest/gtest.h>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_engine/worker/drafts/send_check_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {
namespace send_check_commands_test {

namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::mail::Outgoing;
using orvel_core::Err;
using drafts_testing::answered_as;
using drafts_testing::fault_of;

struct Rig : send_check_testing::SendCheckRig {
  // One command through the frame; none when it answers later.
  std::optional<Outcome> ask(cmd::Command c, std::uint64_t id = 0) {
    return rt->block_on(w().command(id ? id : ++next, std::move(c), api::Asker::Local));
  }
  std::string asked(cmd::Command c) {
    auto now = ask(std::move(c));
    return now ? answered_as(*now) : "later";
  }
  std::uint64_t next = 100;
};

TEST(SendCheckCommands, BeginningACheckHoldsATestMessageForTheReceiver) {
  Rig r;
  ASSERT_TRUE(r.rt);
  ASSERT_EQ(r.accounts.size(), 2u);
  const auto& a = r.accounts[0];
  const auto& b = r.accounts[1];
  struct Case {
    std::string name;
    cmd::BeginSendCheck asked;
    std::string answer;
  };
  std::vector<Case> refused = {
      {"unknown sender", {"nobody@example.org", b, false}, fault_of(Fault(Fault::Invalid{}))},
      {"unknown receiver", {a, "nobody@example.org", false}, fault_of(Fault(Fault::Invalid{}))},
      {"a reply to oneself", {a, a, true}, fault_of(Fault(Fault::Invalid{}))},
      {"a reply before any confirmed check", {a, b, true}, fault_of(Fault(Fault::Invalid{}))},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.asked(cmd::Command(c.asked)), c.answer);
    EXPECT_EQ(r.count("SELECT count(*) FROM submission"), 0);
  }

  auto now = r.ask(cmd::Command(cmd::BeginSendCheck{a, b, false}));
  ASSERT_TRUE(now);
  ASSERT_TRUE(*now) << answered_as(*now);
  const auto* held = std::get_if<Answer::Submission>(&(*now)->v);
  ASSERT_TRUE(held);
  const Outgoing& o = held->value;
  EXPECT_EQ(o.state, "held");
  EXPECT_EQ(o.account, a);
  EXPECT_EQ(o.check_to, std::optional<std::string>(b));
  EXPECT_EQ(o.draft.draft.fields.subject, "[Orvel test] Account-to-account delivery");
  EXPECT_EQ(o.draft.draft.fields.body,
            "This is a test message sent by Tovra to verify delivery between your configured accounts.");
  EXPECT_EQ(r.text("SELECT envelope FROM submission"), "[\"" + r.address(b) + "\"]");
  EXPECT_EQ(r.count("SELECT reply FROM submission"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM compose_draft"), 0);

  // The held check is unsent mail on both sides of any further check.
  for (auto asked : {cmd::BeginSendCheck{a, b, false}, cmd::BeginSendCheck{b, a, false}}) {
    EXPECT_EQ(r.asked(cmd::Command(asked)), "fault pendingMailActions");
  }
}

TEST(SendCheckCommands, UnsettledMailWritesAndOneselfChecks) {
  Rig r;
  ASSERT_TRUE(r.rt);
  ASSERT_EQ(r.accounts.size(), 2u);
  const auto& a = r.accounts[0];
  const auto& b = r.accounts[1];
  // A check from an account to itself needs no reply and is allowed.
  EXPECT_EQ(r.asked(cmd::Command(cmd::BeginSendCheck{a, a, false})), "Submission");
  EXPECT_EQ(r.text("SELECT check_to FROM submission"), a);

  // A queued write on the receiving side refuses the check and a step check.
  r.run("INSERT INTO write_group(id,a,created) VALUES(1,'" + b + "',0)");
  r.run("INSERT INTO write_job(op,entry,thread,verb,dest,state) VALUES(1,'e','t','archive','','queued')");
  r.run("UPDATE submission SET state='accepted'");
  EXPECT_EQ(r.asked(cmd::Command(cmd::BeginSendCheck{a, b, false})), "fault pendingMailActions");
  EXPECT_EQ(r.asked(cmd::Command(cmd::CheckStep{b})), fault_of(Fault(Fault::Stale{})));
  EXPECT_EQ(r.asked(cmd::Command(cmd::CheckStep{"nobody@example.org"})), fault_of(Fault(Fault::Invalid{})));
  // Without queued writes the step check runs as a job and answers later.
  EXPECT_EQ(r.asked(cmd::Command(cmd::CheckStep{a})), "later");
  EXPECT_FALSE(r.w().jobs.is_empty());
}

TEST(SendCheckCommands, TheDefaultSenderIsAVerifiedIdentityOrNone) {
  Rig r;
  ASSERT_TRUE(r.rt);
  ASSERT_FALSE(r.accounts.empty());
  const auto& a = r.accounts[0];
  std::string upper = r.address(a);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    std::optional<std::string> address;
    std::string answer;
    std::int64_t stored;
  };
  std::vector<Case> cases = {
      {"another letter case of the account's own address", upper, "Configured", 1},
      {"an address that is not the account's", "someone@else.example", "fault fromNotVerified", 1},
      {"none clears the choice", std::nullopt, "Configured", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.asked(cmd::Command(cmd::SetDefaultFrom{a, c.address})), c.answer);
    EXPECT_EQ(r.count("SELECT count(*) FROM default_from WHERE a='" + a + "'"), c.stored);
  }
  EXPECT_EQ(r.asked(cmd::Command(cmd::SetDefaultFrom{"nobody@example.org", std::nullopt})),
            fault_of(Fault(Fault::Invalid{})));
}

}  // namespace send_check_commands_test
}  // namespace orvel_engine::worker
