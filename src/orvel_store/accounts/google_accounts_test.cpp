#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/google_accounts.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_store/writeback/write_back.hpp"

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

// Another of the person's computers copied the account here: its account
// row and collections came with the copy. A sign-in to the same Gmail
// mailbox keeps them; one whose copy is of another kind or names no
// mailbox, or another mailbox, finds the account row taken and saves nothing.
TEST(GoogleAccounts, ANewAccountAdoptsTheCopyOfTheSameMailbox) {
  struct Case {
    const char* name;
    std::string catalog;  // the copy's catalog
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"case, dots and a suffix at the longer domain", R"({"kind":"google","endpoint":" ann.lee+News@GoogleMail.com "})",
       true},
      {"case, dots and a suffix at the shorter domain", R"({"kind":"google","endpoint":"A.nn.Lee+x@GMAIL.com"})", true},
      {"the same address, among the catalog's other members",
       R"({"kind":"google","name":"Gmail","endpoint":"Ann.Lee@gmail.com","hue":40.0,)"
       R"("collections":[{"id":"g:g:l:INBOX","name":"INBOX","role":"inbox"}],"write":{"enabled":true}})",
       true},
      {"no-break spaces around it", "{\"kind\":\"google\",\"endpoint\":\"\u00a0annlee@gmail.com\u2003\"}", true},
      {"only white space", R"({"kind":"google","endpoint":" \t\u00a0"})", false},
      {"no address", R"({"kind":"google"})", false},
      {"another mailbox", R"({"kind":"google","endpoint":"ann.leex@gmail.com"})", false},
      {"another kind", R"({"kind":"imap","endpoint":"Ann.Lee@gmail.com"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StartedProfile p;
    p.run("INSERT INTO accounts VALUES('g','Copied','google','Ann','ann.lee@gmail.com',40,'labels',1);"
          "INSERT INTO collections VALUES('g','g:g:l:INBOX','INBOX','inbox'),('g','g:g:l:Label_9','Old','custom')");
    ASSERT_TRUE(p.c.execute("INSERT INTO peer_catalog VALUES('g',?1)", c.catalog));
    ASSERT_TRUE(p.s.schema_steps().init_mesh_store());
    ASSERT_TRUE(p.c.has_object("repl_import").value_or(false));
    reserve(p, kOld);
    auto saved = p.s.account_book().save_google(record(kOld), discovery({"INBOX", "Label_1"}), std::nullopt, {}, 1);
    const std::string before = "Copied|google|Ann|ann.lee@gmail.com|40.0|labels|1";
    EXPECT_EQ(p.text("SELECT name||'|'||kind||'|'||identity_name||'|'||endpoint||'|'||hue||'|'||filing||'|'||"
                     "archivable FROM accounts WHERE id='g'"),
              before);
    // The copy's collections stay as they came, none retired.
    EXPECT_EQ(p.text("SELECT group_concat(id,' ') FROM (SELECT id FROM collections WHERE a='g' ORDER BY id)"),
              "g:g:l:INBOX g:g:l:Label_9");
    EXPECT_EQ(p.count("SELECT count(*) FROM retired_google_label"), 0);
    if (c.adopted) {
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(p.text("SELECT credential FROM google_accounts WHERE a='g'"), kOld);
      EXPECT_EQ(p.count("SELECT enabled FROM modify_grant WHERE a='g'"), 1);
      EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), 0);
    } else {
      EXPECT_FALSE(saved);
      EXPECT_EQ(p.count("SELECT count(*) FROM google_accounts"), 0);
      EXPECT_EQ(p.count("SELECT count(*) FROM modify_grant"), 0);
      EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), 1);
    }
  }
}

// A label the provider stopped listing is retired, and back in use once a
// later catalog lists it again: the write rights name it once more.
TEST(GoogleAccounts, ALabelListedAgainComesOutOfRetirement) {
  testing::StartedProfile p;
  reserve(p, kOld);
  ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery({"INBOX", "Label_1", "Label_2"}), std::nullopt,
                                             {}, 1));
  const auto signed_in = [&](std::string_view previous, std::string_view next, std::vector<std::string> labels) {
    reserve(p, next);
    auto saved = p.s.account_book().save_google(record(next), discovery(std::move(labels)), std::string(previous),
                                                {}, 2);
    ASSERT_TRUE(saved) << saved.error().message();
  };
  const auto retired = [&] {
    return p.text("SELECT coalesce(group_concat(id,' '),'') FROM (SELECT id FROM retired_google_label WHERE a='g' "
                  "ORDER BY id)");
  };
  const auto writable = [&] {
    auto rights = p.s.write_back().write_rights("g");
    EXPECT_TRUE(rights) << rights.error().message();
    std::string out;
    if (rights)
      for (const auto& l : rights->labels) out += (out.empty() ? "" : " ") + l;
    return out;
  };
  EXPECT_EQ(retired(), "");
  signed_in(kOld, kNew, {"INBOX"});
  EXPECT_EQ(retired(), "Label_1 Label_2");
  EXPECT_EQ(p.count("SELECT count(*) FROM collections WHERE a='g'"), 3);  // kept, only marked
  EXPECT_EQ(writable(), "INBOX");
  signed_in(kNew, "dddddddd-1111-4222-8333-444444444444", {"INBOX", "Label_2"});
  EXPECT_EQ(retired(), "Label_1");
  EXPECT_EQ(writable(), "INBOX Label_2");
  // A label that goes with its collection takes its mark along.
  p.run("DELETE FROM collections WHERE a='g' AND id='Label_1'");
  EXPECT_EQ(retired(), "");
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

namespace orvel_store {
namespace google_accounts_test {

TEST(GoogleAccounts, TheListingReadsTheSignInMarkAndItsReason) {
  struct Case {
    std::int64_t stored;
    bool needs_auth;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {0, false, std::nullopt},
      {1, true, std::nullopt},
      {2, true, "clientInvalid"},
      {3, true, "clientDeleted"},
      {4, true, "clientDisabled"},
      {5, true, "clientNotFound"},
      {6, true, "clientRemoved"},
      {7, true, "grantEnded"},
      {8, true, std::nullopt},
      {-1, true, std::nullopt},
      {std::int64_t{1} << 40, true, std::nullopt},  // wider than 32 bits, still a mark
      {INT64_MIN, true, std::nullopt},
  };
  testing::StartedProfile p;
  reserve(p, kOld);
  ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery(), std::nullopt, {}, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(p.c.execute("UPDATE google_accounts SET needs_auth=?1", c.stored));
    auto listed = p.s.account_book().google_accounts();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].needs_auth, c.needs_auth);
    EXPECT_EQ((*listed)[0].auth_reason, c.reason);
  }
  // A reason written by the mark reads back as itself.
  ASSERT_TRUE(p.s.account_book().require_google_signin("g", std::string("clientDisabled")));
  auto listed = p.s.account_book().google_accounts();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].auth_reason, std::optional<std::string>("clientDisabled"));
  // A save clears the mark and its reason.
  reserve(p, kNew);
  ASSERT_TRUE(p.s.account_book().save_google(record(kNew), discovery(), std::string(kOld), {}, 2));
  listed = p.s.account_book().google_accounts();
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)[0].needs_auth);
  EXPECT_EQ((*listed)[0].auth_reason, std::nullopt);
}

TEST(GoogleAccounts, TheListingCarriesTheCooldownAndRefusesColumnsItCannotRead) {
  testing::StartedProfile p;
  reserve(p, kOld);
  ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery(), std::nullopt, {}, 1));
  ASSERT_TRUE(p.s.account_book().google_cooldown("g", 1234));
  auto listed = p.s.account_book().google_accounts();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].cooldown_until_s, 1234u);
  EXPECT_EQ((*listed)[0].endpoint, "Ann.Lee@gmail.com");

  // A negative cooldown end is no time: the listing fails rather than guess.
  p.run("UPDATE google_cooldown SET until_s=-5");
  EXPECT_FALSE(p.s.account_book().google_accounts());
  p.run("DELETE FROM google_cooldown");
  // So does an account without an address.
  p.run("UPDATE accounts SET endpoint=NULL WHERE id='g'");
  EXPECT_FALSE(p.s.account_book().google_accounts());
  p.run("UPDATE accounts SET endpoint='Ann.Lee@gmail.com' WHERE id='g'");
  // A row without its account is not listed.
  p.run("PRAGMA foreign_keys=OFF; INSERT INTO google_accounts VALUES('lost','builtin:google',NULL,'h-lost',0);"
        "PRAGMA foreign_keys=ON;");
  listed = p.s.account_book().google_accounts();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].a, "g");
}

TEST(GoogleAccounts, AGrantTableWithoutItsSwitchIsOnOnlyInAFixtureProfile) {
  for (const bool fixture : {false, true}) {
    SCOPED_TRACE(fixture);
    testing::StartedProfile p;
    reserve(p, kOld);
    ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery(), std::nullopt, {}, 1));
    // The grant table as databases made before the switch have it.
    p.run("PRAGMA foreign_keys=OFF; DROP TABLE modify_grant;"
          "CREATE TABLE modify_grant(a TEXT PRIMARY KEY REFERENCES google_accounts ON DELETE CASCADE);"
          "INSERT INTO modify_grant VALUES('g'); PRAGMA foreign_keys=ON;");
    ASSERT_TRUE(p.c.execute("UPDATE profile SET fixture=?1", fixture ? 1 : 0));
    auto listed = p.s.account_book().google_accounts();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].granted);
    EXPECT_EQ((*listed)[0].writes_enabled, fixture);
    auto enabled = p.s.account_book().google_writes_enabled("g");
    ASSERT_TRUE(enabled);
    EXPECT_EQ(*enabled, fixture);
  }
}

}  // namespace google_accounts_test
}  // namespace orvel_store

namespace orvel_store {
namespace google_accounts_test {

TEST(GoogleAccounts, RemovingAnAccountQueuesTheGrantItLeftBehindForDeletion) {
  testing::StartedProfile p;
  reserve(p, kOld);
  ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery(), std::nullopt, {}, 1));
  p.run("INSERT INTO google_revoke_offer VALUES('g','cr-old','oauth2.googleapis.com','client:c1',5)");
  ASSERT_TRUE(p.s.account_book().remove_google("g"));
  EXPECT_EQ(p.text("SELECT group_concat(handle||'|'||host||'|'||fixture_file,',') FROM pending_credential"),
            "cr-old|oauth2.googleapis.com|0");
  EXPECT_EQ(p.count("SELECT count(*) FROM google_revoke_offer"), 0);
  EXPECT_EQ(p.count("SELECT count(*) FROM accounts WHERE id='g'"), 0);
  // Nothing to remove changes nothing, the queue included.
  auto again = p.s.account_book().remove_google("g");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "unknown Google account");
  EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), 1);
}

TEST(GoogleAccounts, TheSnippetRepairDecodesGmailPreviewsOnce) {
  testing::StartedProfile p;
  reserve(p, kOld);
  ASSERT_TRUE(p.s.account_book().save_google(record(kOld), discovery(), std::nullopt, {}, 1));
  const std::string long_preview = "&amp;" + std::string(600, 'x');
  p.run("INSERT INTO accounts VALUES('other','Other','imap','Other','o@example.com',1,'folders',1);"
        "INSERT INTO conversations VALUES('g','c1','t',1,'p',0),('other','c2','t',1,'p',0);");
  const char* rows[][3] = {
      {"g", "m1", "Tom &amp; Jerry &#39;s"},
      {"g", "m2", "plain"},
      {"g", "m:out:3", "sent &amp; kept"},
      {"g", "m4", "&bogus; stays"},
      {"other", "m5", "imap &amp; kept"},
  };
  for (const auto& r : rows)
    ASSERT_TRUE(p.c.execute("INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
                            "VALUES(?1,?2,?3,'A',1,?4,0,0)",
                            r[0], r[1], r[0] == std::string("g") ? "c1" : "c2", r[2]));
  ASSERT_TRUE(p.c.execute("INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
                          "VALUES('g','m6','c1','A',1,?1,0,0)",
                          long_preview));
  // The repair ran when the tables were made: nothing is read now.
  ASSERT_TRUE(p.s.schema_steps().init_google());
  EXPECT_EQ(p.text("SELECT preview FROM entries WHERE id='m1'"), "Tom &amp; Jerry &#39;s");

  // More than one batch of rows to mend.
  p.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
        "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
        "SELECT 'g','bulk'||i,'c1','A',1,'a &lt; b',0,0 FROM n;");
  p.run("DELETE FROM google_replica_migration");
  ASSERT_TRUE(p.s.schema_steps().init_google());
  EXPECT_EQ(p.count("SELECT count(*) FROM entries WHERE id LIKE 'bulk%' AND preview='a < b'"), 300);
  EXPECT_EQ(p.text("SELECT preview FROM entries WHERE id='m1'"), "Tom & Jerry 's");
  EXPECT_EQ(p.text("SELECT preview FROM entries WHERE id='m2'"), "plain");
  EXPECT_EQ(p.text("SELECT preview FROM entries WHERE id='m:out:3'"), "sent &amp; kept");
  EXPECT_EQ(p.text("SELECT preview FROM entries WHERE id='m4'"), "&bogus; stays");
  EXPECT_EQ(p.text("SELECT preview FROM entries WHERE id='m5'"), "imap &amp; kept");
  EXPECT_EQ(p.text("SELECT preview FROM entries WHERE id='m6'"), "&" + std::string(511, 'x'));
  EXPECT_EQ(p.text("SELECT group_concat(name) FROM google_replica_migration"), "decode-snippets-v1");

  // Done once: a later preview with an entity is left as it is.
  p.run("UPDATE entries SET preview='again &amp;' WHERE id='m2'");
  ASSERT_TRUE(p.s.schema_steps().repair_gmail_snippets());
  EXPECT_EQ(p.text("SELECT preview FROM entries WHERE id='m2'"), "again &amp;");
}

}  // namespace google_accounts_test
}  // namespace orvel_store
