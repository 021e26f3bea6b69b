// The star check against the engine of a normal profile with a Google
// account signed in at Google's own addresses (the Gmail stand-in, where
// Google's names lead to loopback): the star reaches Gmail and is taken back
// again. Runs as the CTest test google_keyring; skipped elsewhere.

#include <gtest/gtest.h>

#include "orvel_api/command/mail_actions.hpp"
#include "orvelctl/google_hosts_testing.hpp"
#include "orvelctl/mail/star_check.hpp"

namespace orvelctl::engine {
namespace star_check_gmail_test {

std::string raw(const std::string& subject) {
  return "From: Bob <bob@example.org>\r\nTo: Me <me@example.com>\r\nSubject: " + subject +
         "\r\nMessage-ID: <star-1@example.org>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nHello\r\n";
}

struct Signed {
  testing::GoogleHosts hosts;
  std::optional<testing::RunningEngine> engine;
  std::string account;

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
  bool fetched(const std::string& gmail_id) {
    auto r = engine->link->ask_id(orvel_api::command::LookUpMessages{account, std::nullopt, {entry(gmail_id)}});
    EXPECT_TRUE(r) << r.error();
    return r.has_value();
  }
  std::string said() {
    std::string s = engine->lines.str();
    engine->lines.str("");
    return s;
  }
};

TEST(GoogleHostsStar, TheStarReachesGmailAndIsTakenBack) {
  if (auto why = testing::google_hosts_missing()) GTEST_SKIP() << *why;
  Signed s;
  s.hosts.gmail.add_message("s1", "t1", {"INBOX"}, raw("Star me"));
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.fetched("s1"));
  auto r = google::star_check(*s.engine->link, s.account, s.entry("s1"));
  const std::string out = s.said();
  ASSERT_TRUE(r) << r.error() << "\n" << out;
  EXPECT_TRUE(out.starts_with("state=before local_starred=false server_starred=false match=true\n"
                              "action_id="))
      << out;
  EXPECT_NE(out.find(" state=applied\nstate=after-star local_starred=true server_starred=true match=true\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(" state=applied\nstate=after-undo local_starred=false server_starred=false match=true\n"))
      << out;
  auto m = s.hosts.gmail.message("s1");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->labels.contains("STARRED"));
}

TEST(GoogleHostsStar, AStarredMessageIsLeftAsItIs) {
  if (auto why = testing::google_hosts_missing()) GTEST_SKIP() << *why;
  Signed s;
  s.hosts.gmail.add_message("s2", "t2", {"INBOX", "STARRED"}, raw("Starred already"));
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.fetched("s2"));
  auto r = google::star_check(*s.engine->link, s.account, s.entry("s2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "star state did not match the expected value");
  EXPECT_EQ(s.said(), "state=before local_starred=true server_starred=true match=true\n");
  auto m = s.hosts.gmail.message("s2");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->labels.contains("STARRED"));
}

}  // namespace star_check_gmail_test
}  // namespace orvelctl::engine
