// The send-as check against the engine of a normal profile with a Google
// account signed in at Google's own addresses (the Gmail stand-in, where
// Google's names lead to loopback), whose two verified addresses send to each
// other and answer. Runs as the CTest test google_keyring; skipped elsewhere.

#include <gtest/gtest.h>

#include <map>

#include "orvelctl/command_clock.hpp"
#include "orvelctl/google_hosts_testing.hpp"
#include "orvelctl/mail/identities.hpp"

namespace orvelctl::engine {
namespace identities_gmail_test {

// The engine answers a message the person sent from the account's default
// address (a message of the person's own arrived at none of its addresses),
// so the reply to the message from the default address to the alias comes
// from the default address: the check says so, and keeps that verdict.
TEST(GoogleHostsIdentities, TheRingOfTwoAddressesIsCheckedAndItsMailTrashed) {
  if (auto why = testing::google_hosts_missing()) GTEST_SKIP() << *why;
  testing::GoogleHosts hosts;
  hosts.gmail.set_send_as(
      R"({"sendAs":[{"sendAsEmail":"me@example.com","displayName":"Me","isDefault":true,"isPrimary":true},)"
      R"({"sendAsEmail":"alias@example.com","displayName":"Alias","verificationStatus":"accepted"},)"
      R"({"sendAsEmail":"pending@example.com","verificationStatus":"pending"}]})");
  hosts.gmail.deliver_to({"me@example.com", "alias@example.com"});
  // Uploads go on at the address the program sent them to.
  hosts.gmail.session_origin("https://gmail.googleapis.com");
  testing::RunningEngine engine(hosts.profile);
  ASSERT_TRUE(engine.link);
  auto added = testing::add_google(*engine.link, hosts.client_file);
  ASSERT_TRUE(added) << added.error();
  const std::string account = testing::google_account_id(*engine.link);
  ASSERT_FALSE(account.empty());
  engine.lines.str("");

  SteadyWaitClock clock;
  delivery::Reach reach{*engine.link, hosts.profile, clock};
  const std::vector<std::string> words = {account, "--identities", "--allow-send"};
  auto r = identities::run(reach, words);
  const std::string out = engine.lines.str();
  ASSERT_FALSE(r) << out;
  EXPECT_EQ(r.error(), "identity check failed");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 12u) << out;
  EXPECT_EQ(lines[0], "skip pending@example.com: not verified at Gmail (notVerified): not usable in From");
  EXPECT_EQ(lines[1],
            "identities: 2 verified addresses; ring: 2 messages and 2 replies; all pairs: 2 messages and 2 replies "
            "(--all-pairs)");
  EXPECT_TRUE(lines[2].starts_with("identity-check token=")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" account=" + account + " messages=4")) << lines[2];
  const std::string tag = "[identity check " + lines[2].substr(21, 8) + "]";
  EXPECT_TRUE(lines[3].starts_with("sent \"" + tag + " 1 of 2\": account=" + account + " gmail_id=" + account +
                                   ":g:m:"))
      << lines[3];
  EXPECT_TRUE(lines[4].starts_with("sent \"Re: " + tag + " 1 of 2\": ")) << lines[4];
  EXPECT_EQ(lines[7],
            "pass send 1: me@example.com -> alias@example.com (one message, in Sent and Inbox; return_path=none "
            "sender=none dkim=none via=no)");
  EXPECT_EQ(lines[8],
            "fail reply 1: alias@example.com -> me@example.com: the reply's From was Some(\"me@example.com\"), not "
            "the address it arrived at; the reply's From is Some(\"me@example.com\"); the reply's From name is "
            "\"Me\", not \"Alias\"");
  EXPECT_EQ(lines[9],
            "pass send 2: alias@example.com -> me@example.com (one message, in Sent and Inbox; return_path=none "
            "sender=none dkim=none via=no)");
  EXPECT_EQ(lines[10], "pass reply 2: me@example.com -> alias@example.com (one message)");
  EXPECT_EQ(lines[11],
            "result=fail messages=4 failed=1 identities_passed=me@example.com identities_failed=alias@example.com "
            "test_messages_trashed=4 left=0");

  // Every test message is in Gmail's trash, the other mail untouched.
  for (const char* id : {"u1", "u2", "u3", "u4"}) {
    auto m = hosts.gmail.message(id);
    ASSERT_TRUE(m) << id;
    EXPECT_TRUE(m->labels.contains("TRASH")) << id;
  }
  // The verdict of each address is kept.
  auto page = engine.link->directory();
  ASSERT_TRUE(page) << page.error();
  std::map<std::string, std::pair<std::optional<bool>, std::optional<std::string>>> facts;
  for (const auto& a : page->accounts)
    if (a.info.id == account)
      for (const auto& f : a.identity_facts) facts[f.address] = {f.passed, f.why};
  EXPECT_EQ(facts["me@example.com"], std::pair(std::optional<bool>(true), std::optional<std::string>()));
  EXPECT_EQ(facts["alias@example.com"],
            std::pair(std::optional<bool>(false),
                      std::optional<std::string>("the reply's From was Some(\"me@example.com\"), not the address it "
                                                 "arrived at")));
}

// One message from the alias to the default address, typed in other letter
// case, and its reply: everything holds.
TEST(GoogleHostsIdentities, OneMessageFromTheAliasPasses) {
  if (auto why = testing::google_hosts_missing()) GTEST_SKIP() << *why;
  testing::GoogleHosts hosts;
  hosts.gmail.set_send_as(
      R"({"sendAs":[{"sendAsEmail":"me@example.com","displayName":"Me","isDefault":true,"isPrimary":true},)"
      R"({"sendAsEmail":"alias@example.com","displayName":"Alias","verificationStatus":"accepted"}]})");
  hosts.gmail.deliver_to({"me@example.com", "alias@example.com"});
  hosts.gmail.session_origin("https://gmail.googleapis.com");
  testing::RunningEngine engine(hosts.profile);
  ASSERT_TRUE(engine.link);
  auto added = testing::add_google(*engine.link, hosts.client_file);
  ASSERT_TRUE(added) << added.error();
  const std::string account = testing::google_account_id(*engine.link);
  ASSERT_FALSE(account.empty());
  engine.lines.str("");

  SteadyWaitClock clock;
  delivery::Reach reach{*engine.link, hosts.profile, clock};
  const std::vector<std::string> words = {account, "--from", "Alias@Example.com", "--to", "ME@example.com",
                                          "--allow-send"};
  auto r = identities::run(reach, words);
  const std::string out = engine.lines.str();
  ASSERT_TRUE(r) << r.error() << "\n" << out;
  EXPECT_NE(out.find("\npass send 1: Alias@Example.com -> ME@example.com (one message, in Sent and Inbox; "
                     "return_path=none sender=none dkim=none via=no)\n"
                     "pass reply 1: ME@example.com -> Alias@Example.com (one message)\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\nresult=pass messages=2 failed=0 identities_passed=Alias@Example.com,ME@example.com "
                            "identities_failed=- test_messages_trashed=2 left=0\n"))
      << out;
}

// Two people at Google, each signed in as an account of the profile: the
// first writes to the second, whose Gmail files the message in its Inbox,
// and the second answers into the first one's Inbox, in the conversation of
// the message it answers.
TEST(GoogleHostsIdentities, OneAccountWritesToAnotherWhichAnswers) {
  if (auto why = testing::google_hosts_missing()) GTEST_SKIP() << *why;
  testing::GoogleHosts hosts;
  source_gmail::stand_in::GmailStandIn you(hosts.ca, "you@example.com");
  for (const char* label : {"INBOX", "SENT", "TRASH"}) you.add_label(label, label);
  hosts.gmail.set_send_as(
      R"({"sendAs":[{"sendAsEmail":"me@example.com","displayName":"Me","isDefault":true,"isPrimary":true}]})");
  you.set_send_as(
      R"({"sendAs":[{"sendAsEmail":"you@example.com","displayName":"You","isDefault":true,"isPrimary":true}]})");
  hosts.gmail.deliver_to({"me@example.com"});
  you.deliver_to({"you@example.com"});
  hosts.gmail.session_origin("https://gmail.googleapis.com");
  you.session_origin("https://gmail.googleapis.com");
  hosts.gmail.add_person(you);
  testing::RunningEngine engine(hosts.profile);
  ASSERT_TRUE(engine.link);
  auto added = testing::add_google(*engine.link, hosts.client_file);
  ASSERT_TRUE(added) << added.error();
  hosts.gmail.sign_in_as(&you);
  added = testing::add_google(*engine.link, hosts.client_file, nullptr, "you@example.com");
  ASSERT_TRUE(added) << added.error();
  const std::string me = testing::google_account_id(*engine.link);
  const std::string other = testing::google_account_id(*engine.link, "you@example.com");
  ASSERT_FALSE(me.empty());
  ASSERT_FALSE(other.empty());
  ASSERT_NE(me, other);
  engine.lines.str("");

  SteadyWaitClock clock;
  delivery::Reach reach{*engine.link, hosts.profile, clock};
  const std::vector<std::string> words = {"me@example.com", "you@example.com", "--from", "me@example.com",
                                          "--to", "you@example.com", "--allow-send"};
  auto r = identities::run(reach, words);
  const std::string out = engine.lines.str();
  ASSERT_TRUE(r) << r.error() << "\n" << out;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_TRUE(lines[0].starts_with("identity-check token=")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" account=" + me + " to_account=" + other + " messages=2")) << lines[0];
  const std::string tag = "[identity check " + lines[0].substr(21, 8) + "]";
  EXPECT_TRUE(lines[1].starts_with("sent \"" + tag + " 1 of 1\": account=" + me + " gmail_id=" + me + ":g:m:"))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with("sent \"Re: " + tag + " 1 of 1\": account=" + other + " gmail_id=" + other +
                                   ":g:m:"))
      << lines[2];
  EXPECT_EQ(lines[3],
            "pass send 1: me@example.com -> you@example.com (once in the other account's Inbox; "
            "return_path=same-domain sender=none dkim=none via=no)");
  EXPECT_EQ(lines[4], "pass reply 1: you@example.com -> me@example.com (once in the Inbox)");
  // The verdicts go in the order of the accounts' ids.
  const std::string passed = me < other ? "me@example.com,you@example.com" : "you@example.com,me@example.com";
  EXPECT_EQ(lines[5], "result=pass messages=2 failed=0 identities_passed=" + passed +
                          " identities_failed=- test_messages_trashed=4 left=0");

  // Each mailbox holds the message it sent and the one it was sent, both in
  // one conversation and both in the trash now.
  auto sent_and_received = [](const std::map<std::string, source_gmail::stand_in::StoredMessage>& box) {
    std::optional<source_gmail::stand_in::StoredMessage> sent, received;
    for (const auto& [id, m] : box) {
      EXPECT_TRUE(m.labels.contains("TRASH")) << id;
      EXPECT_FALSE(m.labels.contains("INBOX")) << id;
      (m.labels.contains("SENT") ? sent : received) = m;
    }
    return std::pair(sent, received);
  };
  const auto mine = hosts.gmail.messages();
  const auto yours = you.messages();
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(yours.size(), 2u);
  const auto [message, reply] = sent_and_received(mine);
  const auto [answer, arrived] = sent_and_received(yours);
  ASSERT_TRUE(message && reply && answer && arrived);
  EXPECT_EQ(arrived->raw, "Return-Path: <me@example.com>\r\n" + message->raw);
  EXPECT_EQ(reply->raw, "Return-Path: <you@example.com>\r\n" + answer->raw);
  EXPECT_EQ(message->thread, reply->thread);
  EXPECT_EQ(arrived->thread, answer->thread);
  const auto mid = source_gmail::stand_in::raw_header(message->raw, "Message-ID");
  ASSERT_TRUE(mid);
  EXPECT_NE(source_gmail::stand_in::raw_header(answer->raw, "References").value_or("").find(*mid), std::string::npos)
      << answer->raw;
  EXPECT_NE(source_gmail::stand_in::raw_header(message->raw, "To").value_or("").find("you@example.com"),
            std::string::npos)
      << message->raw;
  EXPECT_NE(source_gmail::stand_in::raw_header(answer->raw, "To").value_or("").find("me@example.com"),
            std::string::npos)
      << answer->raw;

  // The verdict of each address is kept with its own account.
  auto page = engine.link->directory();
  ASSERT_TRUE(page) << page.error();
  std::map<std::pair<std::string, std::string>, std::optional<bool>> facts;
  for (const auto& a : page->accounts)
    for (const auto& f : a.identity_facts) facts[{a.info.id, f.address}] = f.passed;
  EXPECT_EQ(facts, (std::map<std::pair<std::string, std::string>, std::optional<bool>>{
                       {{me, "me@example.com"}, true}, {{other, "you@example.com"}, true}}));
}

}  // namespace identities_gmail_test
}  // namespace orvelctl::engine
