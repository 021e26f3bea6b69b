#include <gtest/gtest.h>

#include <string>

#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/google_accounts.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace google_accounts_test {

constexpr std::string_view kOld = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr std::string_view kNew = "bbbbbbbb-1111-4222-8333-444444444444";

google::GoogleAccount record(std::string_view handle, bool granted = true) {
  google::GoogleAccount a;
  a.a = "g";
  a.name = "Gmail";
  a.endpoint = "Ann.Lee@gmail.com";
  a.config_path = "builtin:google";
  a.credential = std::string(handle);
  a.granted = granted;
  return a;
}

orvel_source::Discovery discovery(std::vector<std::string> labels = {"INBOX", "Label_1"}) {
  orvel_source::Discovery d;
  d.account = "g";
  d.name = "Gmail";
  d.kind = "google";
  for (auto& id : labels) d.collections.push_back({id, id, orvel_source::CollectionRole::Custom});
  return d;
}

void reserve(testing::StartedProfile& p, std::string_view handle) {
  ASSERT_TRUE(p.s.account_book().reserve_handle(handle, "gmail.googleapis.com", false));
}

TEST(GoogleAccounts, ANewAccountIsSavedWithItsGrantCollectionsAndNoReservation) {
  testing::StartedProfile p;
  reserve(p, kOld);
  ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery(), std::nullopt, {}, 1000));
  EXPECT_EQ(p.text("SELECT name||'|'||kind||'|'||identity_name||'|'||endpoint||'|'||hue||'|'||filing||'|'||"
                   "archivable FROM accounts WHERE id='g'"),
            "Gmail|google|Gmail|Ann.Lee@gmail.com|220.0|labels|0");
  EXPECT_EQ(p.count("SELECT count(*) FROM google_accounts WHERE a='g' AND needs_auth=0 AND api_base IS NULL"), 1);
  EXPECT_EQ(p.count("SELECT enabled FROM modify_grant WHERE a='g'"), 1);
  EXPECT_EQ(p.count("SELECT count(*) FROM collections WHERE a='g'"), 2);
  EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), 0);
  auto listed = p.s.account_book().google_accounts();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].granted && (*listed)[0].writes_enabled);
  // The same id again fails the whole save.
  reserve(p, kNew);
  EXPECT_FALSE(p.s.account_book().save_google(record(kNew), discovery(), std::nullopt, {}, 1000));
  EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential WHERE handle='" + std::string(kNew) + "'"), 1);
}

TEST(GoogleAccounts, SigningInAgainSwapsTheHandleAndQueuesTheOldOneOrOffersItForRevoking) {
  struct Case {
    const char* name;
    const char* config;
    bool queued;   // the old handle is in pending_credential
    bool offered;  // the old handle is the revoke offer
  };
  const std::vector<Case> cases = {
      {"same client", "builtin:google", true, false},
      {"another client", "client:c2", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StartedProfile p;
    reserve(p, kOld);
    ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery({"INBOX", "Label_1"}), std::nullopt, {}, 1));
    ASSERT_TRUE(p.s.account_book().require_google_signin("g", std::nullopt));
    reserve(p, kNew);
    auto again = record(kNew, false);
    again.config_path = c.config;
    auto saved = p.s.account_book().save_google(again, discovery({"INBOX"}), std::string(kOld), {}, 2);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(p.text("SELECT credential||'|'||config_path||'|'||needs_auth FROM google_accounts"),
              std::string(kNew) + "|" + c.config + "|0");
    EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential WHERE handle='" + std::string(kOld) +
                      "' AND host='gmail.googleapis.com'"),
              c.queued ? 1 : 0);
    EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential WHERE handle='" + std::string(kNew) + "'"), 0);
    EXPECT_EQ(p.count("SELECT count(*) FROM google_revoke_offer WHERE a='g' AND credential='" + std::string(kOld) +
                      "' AND old_config='builtin:google'"),
              c.offered ? 1 : 0);
    // No modify scope this time: the grant row goes; a catalog without the label retires it.
    EXPECT_EQ(p.count("SELECT count(*) FROM modify_grant"), 0);
    EXPECT_EQ(p.count("SELECT count(*) FROM retired_google_label WHERE a='g' AND id='Label_1'"), 1);
  }
}

TEST(GoogleAccounts, ASignInOverAnotherOnesHandleChangesNothing) {
  testing::StartedProfile p;
  reserve(p, kOld);
  ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery(), std::nullopt, {}, 1));
  reserve(p, kNew);
  auto r = p.s.account_book().save_google(record(kNew), discovery(), std::string("cccccccc-0000-4000-8000-000000000000"),
                                          {}, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "account changed during sign-in");
  EXPECT_EQ(p.text("SELECT credential FROM google_accounts"), kOld);
  EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), 1);
}

TEST(GoogleAccounts, TheSignInMarkStoresTheCodeOfItsReason) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 1}, {"clientInvalid", 2}, {"clientRemoved", 6}, {"grantEnded", 7}, {"GrantEnded", 1}, {"x", 1}};
  testing::StartedProfile p;
  reserve(p, kOld);
  ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery(), std::nullopt, {}, 1));
  for (const auto& [reason, code] : cases) {
    SCOPED_TRACE(reason.value_or("none"));
    ASSERT_TRUE(p.s.account_book().require_google_signin("g", reason));
    EXPECT_EQ(p.count("SELECT needs_auth FROM google_accounts"), code);
  }
  EXPECT_TRUE(p.s.account_book().require_google_signin("nobody", std::nullopt));
}

TEST(GoogleAccounts, TheCooldownOnlyMovesLater) {
  testing::StartedProfile p;
  reserve(p, kOld);
  ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery(), std::nullopt, {}, 1));
  for (auto [until, kept] : std::vector<std::pair<std::uint64_t, int>>{{1000, 1000}, {500, 1000}, {2000, 2000}}) {
    ASSERT_TRUE(p.s.account_book().google_cooldown("g", until));
    EXPECT_EQ(p.count("SELECT until_s FROM google_cooldown WHERE a='g'"), kept);
  }
}

TEST(GoogleAccounts, TurningWritesOffKeepsTheGrantAndEndsQueuedWrites) {
  testing::StartedProfile p;
  reserve(p, kOld);
  ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery(), std::nullopt, {}, 1));
  auto on = p.s.account_book().google_writes_enabled("g");
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  // A queued write and a write under way end with the grant.
  p.run("INSERT INTO write_group VALUES(1,'g',1,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'e1','t1','add','STARRED','queued');"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(2,1,'e2','t2','add','STARRED','sending');");
  auto off = p.s.account_book().disable_google_writes("g");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(p.text("SELECT group_concat(state,',') FROM (SELECT state FROM write_job ORDER BY j)"),
            "canceled,disabled-unknown");
  on = p.s.account_book().google_writes_enabled("g");
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  EXPECT_EQ(p.count("SELECT count(*) FROM modify_grant WHERE a='g'"), 1);
  EXPECT_FALSE(p.s.account_book().google_writes_enabled("nobody"));
}

TEST(GoogleAccounts, GmailMailboxesIgnoreCaseDotsAndSuffixes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Ann.Lee+news@GoogleMail.com", "annlee@gmail.com", true},
      {" annlee@gmail.com ", "ANNLEE@gmail.com", true},
      {"ann.lee@example.com", "annlee@example.com", false},
      {"ann+x@example.com", "ann@example.com", false},
      {"Ann@Example.com", "ann@example.com", true},
      {"no-at-sign", "NO-AT-SIGN", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(google::same_google_address(c.a, c.b), c.same);
  }
}

}  // namespace google_accounts_test
}  // namespace orvel_store
