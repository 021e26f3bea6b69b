// Snoozing on an IMAP account with write-back, on a real Dovecot: the first
// snooze makes the snooze folder on the server, waits for it, and then parks
// the conversation there; the server is read back through imaplib.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/dovecot_testing.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"

namespace orvel_engine::worker {
namespace snooze_dovecot_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_api::list::Key;

constexpr std::string_view kHandle = "99999999-1111-4222-8333-777777777777";
constexpr std::string_view kFolder = "Snoozed by Orvel";

std::string message(const std::string& subject) {
  return "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.org>\r\n\r\nbody\r\n";
}

// What imaplib prints for a command of tests/servers/imap_put.py on alice's
// mail, and whether it succeeded.
orvel_testing::Ran put_tool(const orvel_testing::Dovecot& dovecot, const std::vector<std::string>& rest) {
  return dovecot.tool("alice", rest.front(), {rest.begin() + 1, rest.end()});
}

// The account "mail", alice on the Dovecot, set up for write-back, driven
// as the owner loop drives it but with no timers.
struct Rig : testing::DovecotAccountRig {
  explicit Rig(const orvel_testing::Dovecot& dovecot)
      : DovecotAccountRig(dovecot, kHandle, "IMAP4rev1",
                          "INSERT INTO write_policy(a) VALUES('mail');"
                          "INSERT INTO write_folder VALUES('mail','" +
                              source_imap::folder_id("mail", "INBOX") + "',1,1);") {
    begin();
  }

  std::string conversation(const std::string& subject) {
    auto rows = w().store.connection().query_rows<std::string>(
        "SELECT id FROM conversations WHERE a='mail' AND title=?1", subject);
    EXPECT_TRUE(rows);
    return rows && !rows->empty() ? std::get<0>(rows->front()) : std::string();
  }
};

class SnoozeDovecot : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(SnoozeDovecot, TheFirstSnoozeMakesTheFolderAndParksTheConversationThere) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("Hello")));
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("Later")));
  Rig r(dovecot_);
  ASSERT_TRUE(r.synced());
  EXPECT_NE(put_tool(dovecot_, {"status", std::string(kFolder)}).status, 0) << "no snooze folder yet";
  const Key hello{"mail", r.conversation("Hello")};
  const Key later{"mail", r.conversation("Later")};
  ASSERT_FALSE(hello.id.empty());
  ASSERT_FALSE(later.id.empty());

  // Two snoozes while the folder is being made: one making, both answered.
  const std::int64_t until = orvel_core::time::now_ms() + 3600000;
  std::vector<task::OneshotReceiver<Outcome>> answers;
  for (const Key& key : {hello, later}) {
    auto [tx, rx] = task::oneshot<Outcome>();
    const std::uint64_t id = r.w().ask(std::move(tx));
    auto started = r.owner([&] { return r.w().triage().snooze(id, key, until); });
    ASSERT_TRUE(started) << started.error().message();
    answers.push_back(std::move(rx));
  }
  ASSERT_TRUE(r.w().triage().state().pending_snoozes.contains("mail"));
  EXPECT_EQ(r.w().triage().state().pending_snoozes.at("mail").size(), 2u);
  std::vector<std::optional<Outcome>> got(answers.size());
  ASSERT_TRUE(r.drive_until([&] {
    for (std::size_t i = 0; i < answers.size(); ++i)
      if (!got[i])
        if (auto v = answers[i].try_take()) got[i] = std::move(*v);
    return std::ranges::all_of(got, [](const auto& g) { return g.has_value(); });
  }));
  for (const auto& g : got) {
    ASSERT_TRUE(*g) << g->error().message();
    EXPECT_TRUE(std::holds_alternative<Answer::Action>((**g).v));
  }
  EXPECT_FALSE(r.w().triage().state().pending_snoozes.contains("mail"));

  // The folder is on the server by its exact name, in the catalog and writable.
  EXPECT_EQ(put_tool(dovecot_, {"status", std::string(kFolder)}).status, 0);
  auto label = r.owner([&] { return r.w().triage().snooze_label("mail"); });
  ASSERT_TRUE(label);
  ASSERT_TRUE(*label);
  EXPECT_EQ(**label, source_imap::folder_id("mail", kFolder));
  EXPECT_EQ(r.count("SELECT count(*) FROM write_folder WHERE a='mail' AND box='" + **label + "'"), 1);
  EXPECT_EQ(r.count("SELECT count(*) FROM snoozes WHERE a='mail' AND label='" + **label + "'"), 2);

  // The queued moves reach the server with the account's next runs.
  for (int run = 0; run < 5 && r.count("SELECT count(*) FROM write_job WHERE state IN ('queued','waiting')") != 0;
       ++run)
    ASSERT_TRUE(r.synced());
  EXPECT_EQ(r.count("SELECT count(*) FROM write_job WHERE state IN ('queued','waiting','sending')"), 0);
  const std::string parked = put_tool(dovecot_, {"list", std::string(kFolder)}).out;
  EXPECT_NE(parked.find("\tHello"), std::string::npos) << parked;
  EXPECT_NE(parked.find("\tLater"), std::string::npos) << parked;

  // A later snooze finds the folder and answers at once.
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("Third")));
  ASSERT_TRUE(r.synced());
  const Key third{"mail", r.conversation("Third")};
  ASSERT_FALSE(third.id.empty());
  auto [tx, rx] = task::oneshot<Outcome>();
  const std::uint64_t id = r.w().ask(std::move(tx));
  auto started = r.owner([&] { return r.w().triage().snooze(id, third, until); });
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_FALSE(r.w().triage().state().pending_snoozes.contains("mail"));
  auto now = rx.try_take();
  ASSERT_TRUE(now);
  ASSERT_TRUE(*now) << now->error().message();
  EXPECT_TRUE(std::holds_alternative<Answer::Action>((**now).v));
}

}  // namespace snooze_dovecot_test
}  // namespace orvel_engine::worker
