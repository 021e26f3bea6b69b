// The delivery checks' Gmail-only steps against the engine of a normal
// profile with a Google account signed in at Google's own addresses (the
// Gmail stand-in, where Google's names lead to loopback, the grant in the
// Secret Service): reading back the Message-ID Gmail stored a sent test
// message under, and finding and trashing its copies by both Message-IDs.
// Runs as the CTest test google_keyring; skipped elsewhere.

#include <gtest/gtest.h>

#include "orvelctl/command_clock.hpp"
#include "orvelctl/google_hosts_testing.hpp"
#include "orvelctl/mail/delivery_check.hpp"

namespace orvelctl::engine {
namespace delivery_gmail_test {

using orvel_api::answer::Answer;

const std::string kMarker = "[delivery check 0000000a]";

std::string raw(const std::string& mid, const std::string& subject) {
  return "From: Me <me@example.com>\r\nTo: Bob <bob@example.org>\r\nSubject: " + subject + "\r\nMessage-ID: " + mid +
         "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nHello\r\n";
}

orvel_api::mail::Outgoing sent(std::string mid, std::optional<std::string> remote) {
  orvel_api::mail::Outgoing o;
  o.mid = std::move(mid);
  o.remote_entry = std::move(remote);
  return o;
}

struct Checked {
  testing::GoogleHosts hosts;
  std::optional<testing::RunningEngine> engine;
  std::string account;
  SteadyWaitClock clock;

  bool start() {
    engine.emplace(hosts.profile);
    if (!engine->link) return false;
    auto added = testing::add_google(*engine->link, hosts.client_file);
    EXPECT_TRUE(added) << added.error();
    if (!added) return false;
    account = testing::google_account_id(*engine->link);
    return !account.empty();
  }
  std::string entry(const std::string& gmail_id) const { return account + ":g:m:" + gmail_id; }
  delivery::Reach reach() { return delivery::Reach{*engine->link, hosts.profile, clock}; }
  std::string said() {
    std::string s = engine->lines.str();
    engine->lines.str("");
    return s;
  }
};

TEST(GoogleHostsDelivery, TheStoredMessageIdIsReadBackFromGmail) {
  if (auto why = testing::google_hosts_missing()) GTEST_SKIP() << *why;
  Checked c;
  ASSERT_TRUE(c.start());
  c.hosts.gmail.add_message("s1", "t1", {"SENT"}, raw("<CAGmail-own-1@mail.gmail.com>", kMarker + " plain a-b"));
  c.hosts.gmail.add_message("s2", "t2", {"SENT"}, raw("<Sent-2@Example.org>", kMarker + " plain b-a"));
  auto reach = c.reach();

  // Gmail kept its own Message-ID: it is followed, with a note.
  auto own = delivery::stored_mid(reach, c.account, sent("<sent-1@example.org>", c.entry("s1")));
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, "CAGmail-own-1@mail.gmail.com");
  EXPECT_EQ(c.said(), "  note: Gmail gave the test message " + c.entry("s1") +
                          " a Message-ID of its own (sent with <sent-1@example.org>, stored with "
                          "<CAGmail-own-1@mail.gmail.com>); following Gmail's\n");

  // The one it was sent with, in other letter case: the stored one, quietly.
  auto same = delivery::stored_mid(reach, c.account, sent(" <SENT-2@example.org> ", c.entry("s2")));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, "Sent-2@Example.org");
  EXPECT_EQ(c.said(), "");

  // Without a provider entry nothing is asked.
  auto bare = delivery::stored_mid(reach, c.account, sent("<Plain@Example.org>", std::nullopt));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, "plain@example.org");
  EXPECT_EQ(c.said(), "");
}

TEST(GoogleHostsDelivery, ATestMessageIsFoundByBothMessageIdsAndTrashedAtGmailOnce) {
  if (auto why = testing::google_hosts_missing()) GTEST_SKIP() << *why;
  Checked c;
  ASSERT_TRUE(c.start());
  c.hosts.gmail.add_message("s1", "t1", {"SENT"}, raw("<CAGmail-own-1@mail.gmail.com>", kMarker + " plain a-b"));
  // A copy that carries only Gmail's Message-ID, and one that is no test message.
  c.hosts.gmail.add_message("i1", "t1", {"INBOX"}, raw("<CAGmail-own-1@mail.gmail.com>", kMarker + " plain a-b"));
  c.hosts.gmail.add_message("o1", "t3", {"INBOX"}, raw("<CAGmail-own-1@mail.gmail.com>", "not a check"));
  auto reach = c.reach();

  auto t = delivery::trash_check_messages(reach, {c.account},
                                          {{c.account, "<sent-1@example.org>", c.entry("s1"), kMarker}});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(c.said(), "  note: Gmail stored the test message " + c.entry("s1") +
                          " with a Message-ID of its own; its copies are looked for by both\n");
  EXPECT_EQ(t->trashed, 2u);
  EXPECT_EQ(t->already, 0u);
  EXPECT_TRUE(t->left.empty()) << t->left.front();
  // The trash reached Gmail before the step ended.
  for (const char* id : {"s1", "i1"}) {
    auto m = c.hosts.gmail.message(id);
    ASSERT_TRUE(m) << id;
    EXPECT_TRUE(m->labels.contains("TRASH")) << id;
  }
  auto other = c.hosts.gmail.message("o1");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->labels.contains("TRASH"));

  // Once more: both copies are in the trash already, nothing is sent.
  auto again = delivery::trash_check_messages(reach, {c.account},
                                              {{c.account, "<sent-1@example.org>", c.entry("s1"), kMarker}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->trashed, 0u);
  EXPECT_EQ(again->already, 2u);
  EXPECT_TRUE(again->left.empty());
}

}  // namespace delivery_gmail_test
}  // namespace orvelctl::engine
