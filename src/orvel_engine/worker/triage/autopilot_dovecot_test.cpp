// A rule written in plain English acting on new mail of an IMAP account on a
// real Dovecot: the mail that arrives after the rule is saved is starred and
// filed into the rule's folder on the server, other mail is left alone, and
// undoing the firing puts it back. The server is read through imaplib.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_api/rules_read.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/dovecot_testing.hpp"
#include "orvel_engine/worker/triage/triage.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"

namespace orvel_engine::worker {
namespace autopilot_dovecot_test {

namespace cmd = orvel_api::command;
namespace rules = orvel_api::rules;
using orvel_api::answer::Answer;

constexpr std::string_view kHandle = "99999999-1111-4222-8333-888888888888";
constexpr std::string_view kSentence = "When subject: Invoice, star it and label as Receipts";

std::string message(const std::string& from, const std::string& subject) {
  return "From: " + from + "\r\nTo: alice@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.org>\r\n\r\nbody\r\n";
}

// What imaplib prints for a command of tests/servers/imap_put.py on alice's mail.
std::string put_tool(const orvel_testing::Dovecot& dovecot, const std::vector<std::string>& rest) {
  const orvel_testing::Ran ran = dovecot.tool("alice", rest.front(), {rest.begin() + 1, rest.end()});
  EXPECT_EQ(ran.status, 0) << rest.front() << ": " << ran.out;
  return ran.out;
}

// The subjects of a folder's messages, each with its flags.
std::vector<std::string> on_server(const orvel_testing::Dovecot& dovecot, const std::string& folder) {
  std::vector<std::string> subjects, flags, out;
  std::istringstream listed(put_tool(dovecot, {"list", folder}));
  for (std::string line; std::getline(listed, line);) subjects.push_back(line.substr(line.find('\t') + 1));
  std::istringstream flagged(put_tool(dovecot, {"flags", folder}));
  for (std::string line; std::getline(flagged, line);) {
    const auto tab = line.find('\t');
    flags.push_back(tab == std::string::npos ? "" : line.substr(tab + 1));
  }
  for (std::size_t i = 0; i < subjects.size(); ++i)
    out.push_back(subjects[i] + (i < flags.size() && flags[i].find("\\Flagged") != std::string::npos ? " *" : ""));
  return out;
}

// The account "mail", alice on the Dovecot, that may write in INBOX and
// `folder`; or, without `writes`, that the person has not let change mail.
struct Rig : testing::DovecotAccountRig {
  explicit Rig(const orvel_testing::Dovecot& dovecot, std::string_view folder = "Receipts", bool writes = true)
      : DovecotAccountRig(dovecot, kHandle, "IMAP4rev1 UIDPLUS MOVE",
                          !writes ? std::string()
                                  : "INSERT INTO write_policy(a) VALUES('mail');"
                                    "INSERT INTO write_folder VALUES('mail','" +
                                        source_imap::folder_id("mail", "INBOX") +
                                        "',1,1);"
                                        "INSERT INTO write_folder VALUES('mail','" +
                                        source_imap::folder_id("mail", folder) + "',1,1);") {
    begin();
  }

  // Sync runs until the queued writes have gone out.
  bool written() {
    for (int run = 0; run < 6; ++run) {
      if (count("SELECT count(*) FROM write_job WHERE state IN ('queued','waiting','sending')") == 0) return true;
      if (!synced()) return false;
    }
    return count("SELECT count(*) FROM write_job WHERE state IN ('queued','waiting','sending')") == 0;
  }
};

class AutopilotDovecot : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(AutopilotDovecot, ARuleFilesAndStarsNewMailOnTheServerAndItsUndoPutsItBack) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  put_tool(dovecot_, {"create", "Receipts"});
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("shop@example.com", "Invoice 1")));
  Rig r(dovecot_);
  ASSERT_TRUE(r.synced());

  // The sentence reads fully; the rule is saved on.
  const rules::Reading reading = rules::read(kSentence);
  ASSERT_TRUE(reading.unread.empty());
  ASSERT_EQ(reading.then, (std::vector<rules::Action>{rules::Action::Star{}, rules::Action::Label{"Receipts"}}));
  const rules::Rule rule{"invoices", std::string(kSentence), reading.when, reading.then, std::nullopt, true, 1, 0};
  const Outcome saved = r.run(cmd::Command(cmd::PutRule{rule}));
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(std::holds_alternative<Answer::Autopilot>(saved->v));

  // New mail: one the rule matches, one it does not.
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("shop@example.com", "Invoice 2")));
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("bob@example.org", "Lunch")));
  ASSERT_TRUE(r.synced());
  EXPECT_EQ(r.count("SELECT count(*) FROM autopilot_run WHERE rule='invoices'"), 1);
  ASSERT_TRUE(r.written());

  // Mail from before the rule stays; the new invoice is starred and filed.
  EXPECT_EQ(on_server(dovecot_, "INBOX"), (std::vector<std::string>{"Invoice 1", "Lunch"}));
  EXPECT_EQ(on_server(dovecot_, "Receipts"), (std::vector<std::string>{"Invoice 2 *"}));

  // The page lists the firing; undoing it brings the mail back as it was.
  const Outcome page = r.run(cmd::Command(cmd::Rules{}));
  ASSERT_TRUE(page) << page.error().message();
  const auto& runs = std::get<Answer::Autopilot>(page->v).value.runs;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].subject, "Invoice 2");
  EXPECT_EQ(runs[0].did, reading.then);
  EXPECT_TRUE(runs[0].undoable);
  const Outcome undone = r.run(cmd::Command(cmd::UndoRuleRun{runs[0].seq}));
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_TRUE(std::get<Answer::Autopilot>(undone->v).value.runs.at(0).undone);
  ASSERT_TRUE(r.written());
  EXPECT_EQ(on_server(dovecot_, "Receipts"), (std::vector<std::string>{}));
  auto inbox = on_server(dovecot_, "INBOX");
  std::sort(inbox.begin(), inbox.end());
  EXPECT_EQ(inbox, (std::vector<std::string>{"Invoice 1", "Invoice 2", "Lunch"}));
}

TEST_F(AutopilotDovecot, ARuleOnAnAccountThatMayNotChangeMailLeavesTheServerAlone) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  put_tool(dovecot_, {"create", "Receipts"});
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("shop@example.com", "Invoice 1")));
  Rig r(dovecot_, "Receipts", false);
  ASSERT_TRUE(r.synced());
  const rules::Reading reading = rules::read(kSentence);
  const rules::Rule rule{"invoices", std::string(kSentence), reading.when, reading.then, std::nullopt, true, 1, 0};
  ASSERT_TRUE(r.run(cmd::Command(cmd::PutRule{rule})));

  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("shop@example.com", "Invoice 2")));
  ASSERT_TRUE(r.synced());
  ASSERT_TRUE(r.synced());
  // Nothing was queued or recorded, and the server holds the mail as it came.
  EXPECT_EQ(r.count("SELECT count(*) FROM autopilot_run"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM write_job"), 0);
  EXPECT_EQ(on_server(dovecot_, "INBOX"), (std::vector<std::string>{"Invoice 1", "Invoice 2"}));
  EXPECT_EQ(on_server(dovecot_, "Receipts"), (std::vector<std::string>{}));
  const auto lines = log::recent_log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const log::LogLine& l) { return l.label == "rule can't change mail"; }));
}

TEST_F(AutopilotDovecot, AReminderTimeIsReadWhenTheRuleActs) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  put_tool(dovecot_, {"create", std::string(kSnoozeMailbox)});
  Rig r(dovecot_, kSnoozeMailbox);
  ASSERT_TRUE(r.synced());
  // The owner's clock was made days ago; "tomorrow" is the day after the
  // mail comes all the same.
  const std::int64_t now = orvel_core::time::now_ms();
  r.w().clock = orvel_core::time::LocalClock::system(now - 10 * 86'400'000);
  const rules::Rule rule{"later", "", {rules::Condition::Subject{"Invoice"}}, {rules::Action::Remind{"tomorrow"}},
                         std::nullopt, true, 1, 0};
  const Outcome saved = r.run(cmd::Command(cmd::PutRule{rule}));
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("shop@example.com", "Invoice 3")));
  ASSERT_TRUE(r.synced());
  EXPECT_EQ(r.count("SELECT count(*) FROM autopilot_run WHERE rule='later'"), 1);
  EXPECT_EQ(r.count("SELECT count(*) FROM snoozes WHERE a='mail'"), 1);
  EXPECT_GT(r.count("SELECT coalesce(min(until_ms),0) FROM snoozes WHERE a='mail'"), now);
}

}  // namespace autopilot_dovecot_test
}  // namespace orvel_engine::worker
