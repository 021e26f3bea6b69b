// Body warming of an IMAP account on a real Dovecot: after a sync run takes
// in the inbox, the bodies of its conversations are read and stored with no
// reader asking for them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "orvel_core/task/select.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/dovecot_testing.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_testing/servers.hpp"

namespace orvel_engine::worker {
namespace warm_dovecot_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;

constexpr std::string_view kHandle = "99999999-1111-4222-8333-777777777777";

std::string message(const std::string& subject) {
  return "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe body of " + subject + "\r\n";
}

// The account "mail", alice on the Dovecot, fetching ahead, driven as the
// owner loop drives it (pushes taken in, finished jobs routed) but with no
// timers.
struct Rig : testing::DovecotAccountRig {
  explicit Rig(const orvel_testing::Dovecot& dovecot) : DovecotAccountRig(dovecot, kHandle) {
    w().settings.prefetch = true;
    begin();
  }

  std::int64_t bodies(bool stored) {
    return count(std::string("SELECT count(*) FROM parts WHERE a='mail' AND filename IS NULL AND downloadable AND "
                             "original IS ") +
                 (stored ? "NOT NULL" : "NULL"));
  }
};

class WarmDovecot : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(WarmDovecot, InboxBodiesAreStoredWithoutAReaderAskingForThem) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("Warm " + std::to_string(i))));
  Rig r(dovecot_);
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync("mail"); }));
  ASSERT_TRUE(r.drive_until([&] { return !r.syncing(); }));
  ASSERT_EQ(r.count("SELECT count(*) FROM entries WHERE a='mail'"), 4);
  // Every read that ends starts the next; the last leaves nothing missing.
  ASSERT_TRUE(r.drive_until([&] { return r.bodies(false) == 0 && r.w().bodies().fetches().watches.empty(); }));
  EXPECT_GE(r.bodies(true), 4);
  EXPECT_EQ(r.count("SELECT count(*) FROM parts WHERE a='mail' AND CAST(original AS TEXT) LIKE '%The body of Warm%'"),
            4);
  auto status = r.w().viewer().warm_status("mail");
  EXPECT_EQ(status.ready, status.targets);
  EXPECT_GE(status.targets, 1u);
  EXPECT_FALSE(status.active);
}

}  // namespace warm_dovecot_test
}  // namespace orvel_engine::worker
