// Live updates of an IMAP account on a real Dovecot: after a sync run the
// engine waits on the inbox in IDLE, mail put behind its back reaches the
// profile without a sync being asked for, and an IDLE the server cuts is
// taken up again after the account's next run.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "orvel_core/task/select.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/dovecot_testing.hpp"
#include "orvel_testing/servers.hpp"

namespace orvel_engine::worker {
namespace live_dovecot_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;

constexpr std::string_view kHandle = "99999999-1111-4222-8333-555555555555";

void put_tool(const orvel_testing::Dovecot& dovecot, const std::vector<std::string>& rest) {
  const orvel_testing::Ran ran = dovecot.tool("alice", rest.front(), {rest.begin() + 1, rest.end()});
  EXPECT_EQ(ran.status, 0) << rest.front();
}

std::string message(const std::string& subject) {
  return "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

// The account "mail", alice on the Dovecot, with live work on, driven as the
// owner loop drives it (pushes taken in, finished jobs routed) but with no
// timers: nothing but IDLE news starts a run after the first.
struct Rig : testing::DovecotAccountRig {
  explicit Rig(const orvel_testing::Dovecot& dovecot) : DovecotAccountRig(dovecot, kHandle) {
    w().settings.background = true;
    begin();
  }

  bool idling() { return w().sync().idle_tasks().contains("mail"); }

  // Puts mail until one of it is in the profile. The first run after the
  // news reads them all.
  bool arrives(orvel_testing::Dovecot& dovecot, const std::string& subject) {
    for (int i = 0; i < 10; ++i) {
      const std::string s = subject + " " + std::to_string(i);
      EXPECT_TRUE(dovecot.put("alice", "INBOX", message(s)));
      if (drive_until([&] { return with_subject(s) == 1 && !syncing(); }, 15s)) return true;
    }
    return false;
  }
};

class LiveDovecot : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(LiveDovecot, MailPutWhileTheEngineIdlesReachesTheProfileWithoutASync) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("Before")));
  Rig r(dovecot_);
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync("mail"); }));
  ASSERT_TRUE(r.drive_until([&] { return !r.syncing(); }));
  EXPECT_EQ(r.with_subject("Before"), 1);
  // The first run learnt that the server offers IDLE, and ended waiting on it.
  ASSERT_TRUE(r.idling());

  ASSERT_TRUE(r.arrives(dovecot_, "Pushed"));
  // The run the news started ends by waiting on the inbox again.
  EXPECT_TRUE(r.idling());
}

TEST_F(LiveDovecot, AnIdleTheServerCutsIsTakenUpAfterTheNextRun) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  Rig r(dovecot_);
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync("mail"); }));
  ASSERT_TRUE(r.drive_until([&] { return !r.syncing(); }));
  ASSERT_TRUE(r.idling());
  // Nothing is due for a while: the cut makes the account poll sooner.
  Watch& watch = r.w().sync().runs().watches.at("mail");
  watch.next_sync = std::chrono::steady_clock::now() + 1h;

  put_tool(dovecot_, {"kick"});
  ASSERT_TRUE(r.drive_until([&] { return !r.idling(); }));
  EXPECT_FALSE(r.syncing()) << "a lost IDLE starts no run";
  EXPECT_LE(watch.next_sync, std::chrono::steady_clock::now() + r.w().sync().runs().head_interval());

  // The poll that comes due runs the account, whose end waits on it again.
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync("mail"); }));
  ASSERT_TRUE(r.drive_until([&] { return !r.syncing(); }));
  EXPECT_TRUE(r.idling());
  ASSERT_TRUE(r.arrives(dovecot_, "After the cut"));
}

TEST_F(LiveDovecot, MailPutBeforeTheWaitSelectsTheInboxIsTakenInAtOnce) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("Before")));
  Rig r(dovecot_);
  // Live work off: the run's end starts no wait.
  r.w().settings.background = false;
  ASSERT_TRUE(r.synced());
  ASSERT_FALSE(r.idling());

  // Mail that lands after the run, before the wait selects the inbox, is
  // never pushed by IDLE; the wait sees it in the selection.
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("Between")));
  r.w().settings.background = true;
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_idle("mail"); }));
  ASSERT_TRUE(r.idling());
  ASSERT_TRUE(r.drive_until([&] { return r.with_subject("Between") == 1 && !r.syncing(); }, 30s));
  // The run the news started ends waiting again; the profile's inbox is now
  // the server's, and the wait goes on.
  EXPECT_TRUE(r.idling());
  EXPECT_FALSE(r.drive_until([&] { return !r.idling() || r.syncing(); }, 3s));
}

}  // namespace live_dovecot_test
}  // namespace orvel_engine::worker
