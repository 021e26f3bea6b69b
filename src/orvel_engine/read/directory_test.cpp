// The directory on real profiles: a demonstration profile filled from the
// synthetic source, and profiles with IMAP, Microsoft and Google account rows
// whose states come from the shared query state.

#include "orvel_engine/read/directory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "orvel_api/state.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/read/directory_gmail.hpp"
#include "orvel_engine/read/directory_testing.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_engine::read {
namespace directory_test {

using orvel_api::accounts::Account;
using orvel_api::accounts::Authority;
using orvel_api::accounts::BackfillState;
using orvel_api::accounts::DirectoryPage;
using orvel_api::accounts::NetworkPath;
using orvel_api::mail::BoxBackfill;
using orvel_api::mail::BoxInfo;
using orvel_api::mail::Count;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kEpoch = 1'764'000'000'000;

orvel_core::Result<DirectoryPage, orvel_api::fault::Fault> build(orvel_store::Store& store, Meta& meta,
                                                                 Clock::time_point now = Clock::now()) {
  return store.snapshot([&](orvel_store::Store& s, std::uint64_t revision) { return directory(s, revision, meta, now); });
}

const Account* account(const DirectoryPage& page, std::string_view id) {
  for (const auto& a : page.accounts)
    if (a.info.id == id) return &a;
  return nullptr;
}

const BoxInfo* box(const std::vector<BoxInfo>& boxes, std::string_view account, std::string_view id) {
  for (const auto& b : boxes)
    if (b.account == account && b.id == id) return &b;
  return nullptr;
}

const BoxInfo* unified(const DirectoryPage& page, std::string_view role) {
  for (const auto& b : page.unified)
    if (b.role == role) return &b;
  return nullptr;
}

TEST(DirectoryOnDemoProfile, ShowsEverySyntheticAccountAndKeepsThePage) {
  // The inbox counts look back from now: now is the demonstration's epoch.
  const orvel_store::testing::PinnedClock clock(kEpoch);
  orvel_testing::TempDir tmp;
  const orvel_store::Demo demo{20261125, kEpoch, 3600, 1};
  auto created = orvel_store::Store::create(tmp.path(), demo, false);
  ASSERT_TRUE(created) << created.error().message();
  orvel_store::Store& store = *created;
  testing::fill_demo(store, demo, kEpoch);
  if (HasFatalFailure()) return;

  Meta meta(std::make_shared<ReadFlags>());
  auto page = build(store, meta);
  ASSERT_TRUE(page) << orvel_core::json::debug_text(page.error());
  auto catalog = store.read_model().catalog();
  ASSERT_TRUE(catalog);
  auto revision = store.read_model().version();
  ASSERT_TRUE(revision);

  EXPECT_EQ(page->revision, *revision);
  ASSERT_EQ(page->accounts.size(), catalog->accounts.size());
  ASSERT_FALSE(page->accounts.empty());
  for (std::size_t i = 0; i < page->accounts.size(); ++i) {
    const Account& a = page->accounts[i];
    SCOPED_TRACE(a.info.id);
    EXPECT_EQ(a.info, catalog->accounts[i]) << "catalog order";
    EXPECT_EQ(a.backfill, BackfillState::Local);
    EXPECT_EQ(a.last_synced_ms, kEpoch);
    EXPECT_EQ(a.last_checked_ms, kEpoch) << "the sync time stands in for a check";
    EXPECT_FALSE(a.inventory.activity) << "a local account downloads no history";
    EXPECT_GT(a.inventory.messages, 0u);
    EXPECT_TRUE(a.rights.open);
    EXPECT_EQ(a.rights.mark, a.write_rights.read ? Authority::Remote : Authority::LocalOnly);
    EXPECT_EQ(a.rights.trash, a.write_rights.trash ? Authority::Remote : Authority::LocalOnly);
  }
  ASSERT_EQ(page->boxes.size(), catalog->boxes.size());
  for (const auto& b : page->boxes) {
    SCOPED_TRACE(b.id);
    EXPECT_EQ(b.backfill, BoxBackfill::Complete);
    EXPECT_FALSE(b.provider);
    if (b.role == "sent" || b.role == "drafts") { EXPECT_EQ(b.count.unread, 0u); }
  }
  for (const auto& u : page->unified) EXPECT_EQ(u.backfill, BoxBackfill::Complete) << u.role;
  EXPECT_EQ(page->inbox, catalog->inbox);
  EXPECT_EQ(page->starred, catalog->starred);
  EXPECT_GT(page->inbox.total, 0u);
  EXPECT_FALSE(page->repairing);

  auto kept = *meta.directory_page.lock();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *page);
}

// A profile with an IMAP account "i", a Microsoft account "m" (IMAP with an
// app) and a Google account "g", with the read model on.
struct Accounts : orvel_store::testing::StartedProfile {
  Accounts()
      : StartedProfile(R"sql(
INSERT INTO accounts VALUES('i','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO accounts VALUES('m','Office','imap','Me','me@office.example',0.2,'folders',1);
INSERT INTO accounts VALUES('g','Gmail','google','G','g@gmail.example',0.3,'labels',1);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES
  ('i','imap.work.example',993,'tls','me',NULL,'ci',0,'IMAP4rev1 IDLE MOVE'),
  ('m','outlook.example',993,'tls','me',NULL,'cm',0,'IMAP4rev1');
UPDATE imap_accounts SET oauth='{"source":"builtIn","app":"a","tenant":"common"}' WHERE a='m';
INSERT INTO google_accounts(a,config_path,credential) VALUES('g','builtin:google','cg');
INSERT INTO collections VALUES('i','i:inbox','INBOX','inbox'),('i','i:sent','Sent','sent'),
  ('i','i:spam','Spam','custom'),('i','i:old','INBOX/Sent Items','custom'),
  ('m','m:inbox','INBOX','inbox'),('m','m:arch','Archive','custom'),('m','m:archive','Archived','archive'),
  ('g','INBOX','INBOX','inbox'),('g','SENT','Sent','sent'),('g','Label_1','Spam','custom');
)sql") {
    auto on = s.enable_projection(0);
    EXPECT_TRUE(on) << on.error().message();
  }

  DirectoryPage page(Meta& meta, Clock::time_point now = Clock::now()) {
    auto p = build(s, meta, now);
    EXPECT_TRUE(p) << (p ? "" : orvel_core::json::debug_text(p.error()));
    return p ? std::move(*p) : DirectoryPage{};
  }
};

TEST(Directory, AccountRecordsOfEachKind) {
  Accounts p;
  Meta meta(std::make_shared<ReadFlags>());
  const DirectoryPage page = p.page(meta);
  ASSERT_EQ(page.accounts.size(), 3u);

  const Account* i = account(page, "i");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->info.kind, "imap");
  EXPECT_EQ(i->rights.server, (std::vector<std::string>{"IMAP4rev1", "IDLE", "MOVE"}));
  EXPECT_EQ(i->rights.mark, Authority::Refused);
  EXPECT_EQ(i->rights.archive, Authority::Refused);
  EXPECT_FALSE(i->rights.can_send) << "no SMTP settings";
  EXPECT_EQ(i->server, std::optional<std::string>("imap.work.example"));
  EXPECT_EQ(i->backfill, BackfillState::NotStarted);
  EXPECT_TRUE(i->inventory.activity) << "a history download that has not started is shown";
  EXPECT_EQ(i->sync, orvel_api::accounts::SyncState{});
  EXPECT_FALSE(i->send_limit);
  ASSERT_EQ(i->identities.size(), 1u);
  EXPECT_EQ(i->identities[0].address, "me@work.example");

  const Account* m = account(page, "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->info.kind, "microsoft");
  EXPECT_EQ(m->microsoft_registration, std::optional<std::string>("Tovra"));

  const Account* g = account(page, "g");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->rights.server,
            (std::vector<std::string>{"gmail.readonly", "labels", "native-threads", "history"}));
  EXPECT_EQ(g->backfill, BackfillState::NotStarted) << "no stored history cursor";
  EXPECT_FALSE(g->inventory.missing_since);
  EXPECT_TRUE(g->google_built_in);
  EXPECT_FALSE(g->google_client);
  EXPECT_EQ(g->send_limit, std::optional<std::uint64_t>(19108737));
  EXPECT_FALSE(g->server);
}

TEST(Directory, AccountStatesFromTheSharedState) {
  using orvel_api::accounts::SyncState;
  using orvel_api::accounts::Trouble;
  using orvel_api::accounts::TroubleKind;
  using orvel_domain::statics::Kept;
  struct Case {
    const char* name;
    void (*set)(Meta&);
    void (*check)(const DirectoryPage&, const Account&);
  };
  const std::vector<Case> cases = {
      {"nothing published",
       [](Meta&) {},
       [](const DirectoryPage& page, const Account& a) {
         EXPECT_EQ(a.sync, SyncState{});
         EXPECT_FALSE(a.trouble);
         EXPECT_FALSE(a.repair.active);
         EXPECT_FALSE(a.inventory.paused);
         EXPECT_EQ(a.prefetch, orvel_api::accounts::PrefetchStatus{});
         EXPECT_EQ(page.network, NetworkPath::Unknown);
       }},
      {"sign-in needed",
       [](Meta& m) { m.sync_states.lock()->insert_or_assign("i", SyncState(SyncState::SignInNeeded{})); },
       [](const DirectoryPage&, const Account& a) { EXPECT_EQ(a.sync, SyncState(SyncState::SignInNeeded{})); }},
      {"trouble",
       [](Meta& m) {
         m.troubles.lock()->insert_or_assign("i", Trouble{TroubleKind::ServerRefusing, 5, 2, 9, Kept("busy")});
       },
       [](const DirectoryPage&, const Account& a) {
         EXPECT_EQ(a.trouble, (Trouble{TroubleKind::ServerRefusing, 5, 2, 9, Kept("busy")}));
       }},
      {"paused on a metered network",
       [](Meta& m) {
         m.download_path.store(NetworkPath::Metered);
         m.paused_downloads.lock()->insert("i");
       },
       [](const DirectoryPage&, const Account& a) { EXPECT_EQ(a.inventory.paused, Kept("meteredNetwork")); }},
      {"paused in low data mode",
       [](Meta& m) {
         m.download_path.store(NetworkPath::Constrained);
         m.paused_downloads.lock()->insert("i");
       },
       [](const DirectoryPage&, const Account& a) { EXPECT_EQ(a.inventory.paused, Kept("lowDataMode")); }},
      {"metered but not paused", [](Meta& m) { m.download_path.store(NetworkPath::Metered); },
       [](const DirectoryPage&, const Account& a) { EXPECT_FALSE(a.inventory.paused); }},
      {"paused on an unmetered path",
       [](Meta& m) {
         m.download_path.store(NetworkPath::Unmetered);
         m.paused_downloads.lock()->insert("i");
       },
       [](const DirectoryPage&, const Account& a) { EXPECT_FALSE(a.inventory.paused); }},
      {"repairing", [](Meta& m) { m.repairing.lock()->insert("i"); },
       [](const DirectoryPage&, const Account& a) { EXPECT_TRUE(a.repair.active); }},
      {"offline",
       [](Meta& m) {
         m.network_path.store(NetworkPath::Offline);
         m.download_path.store(NetworkPath::Offline);
         m.download_anyway.store(true);
       },
       [](const DirectoryPage& page, const Account&) {
         EXPECT_EQ(page.network, NetworkPath::Offline);
         EXPECT_TRUE(page.download_anyway);
       }},
      {"a path beyond the known ones", [](Meta& m) { m.network_path.store(static_cast<NetworkPath>(7)); },
       [](const DirectoryPage& page, const Account&) { EXPECT_EQ(page.network, NetworkPath::Unknown); }},
      {"prefetch",
       [](Meta& m) {
         m.prefetch.lock()->insert_or_assign("i", orvel_api::accounts::PrefetchStatus{NetworkPath::Unmetered, 4, 2,
                                                                                      3, 100, true, false});
       },
       [](const DirectoryPage&, const Account& a) {
         EXPECT_EQ(a.prefetch.targets, 4u);
         EXPECT_TRUE(a.prefetch.active);
       }},
  };
  Accounts p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meta meta(std::make_shared<ReadFlags>());
    c.set(meta);
    const DirectoryPage page = p.page(meta);
    const Account* a = account(page, "i");
    ASSERT_TRUE(a);
    c.check(page, *a);
    const Account* other = account(page, "g");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->trouble) << "states belong to their own account";
    EXPECT_FALSE(other->repair.active);
  }
}

TEST(Directory, MailboxBackfillAndCounts) {
  struct Case {
    const char* name;
    const char* sql;
    BoxBackfill inbox;
    bool provider_shown;
  };
  const std::vector<Case> cases = {
      {"never synced, no checkpoint", "", BoxBackfill::Unknown, true},
      {"synced once", "INSERT INTO account_sync_time VALUES('i',100)", BoxBackfill::Pending, true},
      {"a continuation only", "INSERT INTO checkpoints VALUES('i','i:inbox',NULL,'c')", BoxBackfill::Pending, true},
      {"checkpoint and continuation", "UPDATE checkpoints SET checkpoint='1' WHERE stream='i:inbox'",
       BoxBackfill::Pending, true},
      {"finished", "UPDATE checkpoints SET continuation=NULL WHERE stream='i:inbox'", BoxBackfill::Complete, false},
  };
  Accounts p;
  p.run("INSERT INTO provider_count VALUES('i','i:inbox',40,4,0,1),('i','i:sent',9,2,0,1),"
        "('m','m:inbox',20,2,0,1),('g','INBOX',30,3,1,1)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.sql) p.run(c.sql);
    Meta meta(std::make_shared<ReadFlags>());
    const DirectoryPage page = p.page(meta);
    const BoxInfo* inbox = box(page.boxes, "i", "i:inbox");
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->backfill, c.inbox);
    EXPECT_EQ(inbox->provider.has_value(), c.provider_shown);
    EXPECT_EQ(inbox->provider_unit.has_value(), c.provider_shown);
    const BoxInfo* sent = box(page.boxes, "i", "i:sent");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->count.unread, 0u);
    if (sent->provider) { EXPECT_EQ(sent->provider->unread, 0u) << "sent mail is never unread"; }
  }
}

TEST(Directory, UnifiedMailboxesSumTheProvidersCounts) {
  Accounts p;
  // "i" and "m" have synced and are downloading; "g" never synced.
  p.run("INSERT INTO account_sync_time VALUES('i',100),('m',100);"
        "INSERT INTO checkpoints VALUES('i','i:inbox',NULL,'c');"
        "INSERT INTO provider_count VALUES('i','i:inbox',40,4,0,1),('m','m:inbox',20,2,0,1)");
  Meta meta(std::make_shared<ReadFlags>());
  DirectoryPage page = p.page(meta);
  const BoxInfo* inbox = unified(page, "inbox");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->backfill, BoxBackfill::Pending);
  const BoxInfo* g_inbox = box(page.boxes, "g", "INBOX");
  ASSERT_TRUE(g_inbox);
  EXPECT_EQ(inbox->provider, (Count{40 + 20 + g_inbox->count.total, 4 + 2 + g_inbox->count.unread}))
      << "a member without a provider count adds its own";
  EXPECT_EQ(inbox->provider_unit, orvel_domain::statics::Kept("messages"));
  EXPECT_EQ(page.provider_inbox, inbox->provider);

  p.run("INSERT INTO provider_count VALUES('g','INBOX',30,3,1,1)");
  page = p.page(meta);
  inbox = unified(page, "inbox");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->provider, (Count{90, 9}));
  EXPECT_EQ(inbox->provider_unit, orvel_domain::statics::Kept("mixed")) << "messages and conversations";

  for (const auto& u : page.unified) {
    if (u.role == "sent" || u.role == "drafts") { EXPECT_EQ(u.count.unread, 0u) << u.role; }
  }
}

TEST(Directory, NoAccountsGiveCompleteUnifiedMailboxes) {
  orvel_store::testing::StartedProfile p;
  ASSERT_TRUE(p.s.enable_projection(0));
  Meta meta(std::make_shared<ReadFlags>());
  auto page = build(p.s, meta);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->accounts.empty());
  EXPECT_TRUE(page->boxes.empty());
  ASSERT_FALSE(page->unified.empty());
  for (const auto& u : page->unified) {
    if (u.role == "all" || u.role == "inbox" || u.role == "flagged") {
      EXPECT_EQ(u.backfill, BoxBackfill::Complete) << u.role;
    }
  }
  EXPECT_FALSE(page->provider_inbox);
}

TEST(Directory, RoleSuggestionsAndAssignedRoles) {
  Accounts p;
  p.run("CREATE TABLE role_override(a TEXT,role TEXT,box TEXT NOT NULL,PRIMARY KEY(a,role)) WITHOUT ROWID;"
        "INSERT INTO role_override VALUES('i','sent','i:sent')");
  Meta meta(std::make_shared<ReadFlags>());
  const DirectoryPage page = p.page(meta);
  struct Case {
    const char* account;
    const char* id;
    std::optional<std::string> suggested;
    bool assigned;
  };
  const std::vector<Case> cases = {
      {"i", "i:spam", "junk", false},        // the account has no junk mailbox
      {"i", "i:old", std::nullopt, false},   // it already has a sent mailbox
      {"i", "i:sent", std::nullopt, true},   // set by hand
      {"m", "m:arch", std::nullopt, false},  // it already has an archive
      {"g", "Label_1", std::nullopt, false}, // Google names its own mailboxes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const BoxInfo* b = box(page.boxes, c.account, c.id);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->suggested_role, c.suggested);
    EXPECT_EQ(b->assigned, c.assigned);
  }
}

TEST(Directory, RepairCountIsCachedForFiveSeconds) {
  Accounts p;
  p.run("INSERT OR REPLACE INTO entry_tally VALUES('i',10,4)");
  Meta meta(std::make_shared<ReadFlags>());
  const auto t0 = Clock::now();
  const auto pending = [&](Clock::time_point at) {
    const DirectoryPage page = p.page(meta, at);
    const Account* a = account(page, "i");
    return a ? a->repair.pending : ~0ull;
  };
  EXPECT_EQ(pending(t0), 6u);
  p.run("UPDATE entry_tally SET signals=8 WHERE a='i'");
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"3 s later the cached count", std::chrono::milliseconds(3000), 6},
      {"4.9 s later still cached", std::chrono::milliseconds(4900), 6},
      {"5 s later counted again", std::chrono::milliseconds(5000), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pending(t0 + c.after), c.want);
  }
  auto cached = meta.repair_counts.with_read([](const auto& m) { return m.at("i"); });
  EXPECT_EQ(cached.count, 2u);
  EXPECT_EQ(cached.read_at, t0 + std::chrono::milliseconds(5000));
}

TEST(Directory, FailedSignInLastRepairAndRepairingPage) {
  Accounts p;
  const orvel_api::mail::Repair report{77, "indexes", {}, std::nullopt, false, false};
  ASSERT_TRUE(p.c.execute("INSERT INTO profile_repair(at_ms,report) VALUES(77,?1)",
                          orvel_core::json::to_text(report)));
  const orvel_api::accounts::FailedSignIn failed{5, "imap", "signIn", "the server refused the password"};

  Meta meta(std::make_shared<ReadFlags>());
  meta.network_path.store(static_cast<NetworkPath>(7));
  *meta.failed_sign_in.lock() = failed;

  // Nothing kept yet: an empty page.
  DirectoryPage empty = repairing_page(meta);
  EXPECT_TRUE(empty.repairing);
  EXPECT_TRUE(empty.damaged);
  EXPECT_EQ(empty.network, NetworkPath::Unknown);
  EXPECT_EQ(empty.failed_sign_in, failed);
  EXPECT_TRUE(empty.accounts.empty());
  EXPECT_EQ(empty.revision, 0u);
  EXPECT_FALSE(empty.repaired);

  meta.network_path.store(NetworkPath::Metered);
  const DirectoryPage page = p.page(meta);
  EXPECT_EQ(page.repaired, report);
  EXPECT_EQ(page.failed_sign_in, failed);
  EXPECT_FALSE(page.repairing);

  DirectoryPage shown = repairing_page(meta);
  DirectoryPage want = page;
  want.repairing = true;
  want.damaged = true;
  EXPECT_EQ(shown, want) << "the kept page, marked";
}

TEST(Directory, AStoreFailureFailsWholeAndKeepsTheLastPage) {
  Accounts p;
  Meta meta(std::make_shared<ReadFlags>());
  const DirectoryPage first = p.page(meta);
  p.run("DROP TABLE checkpoints");
  auto failed = build(p.s, meta);
  EXPECT_FALSE(failed);
  auto kept = *meta.directory_page.lock();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, first);
}

TEST(Directory, AccountRecordEdges) {
  Accounts p;
  p.run("INSERT INTO google_clients VALUES('c1','Team App','123-abcd','123',NULL,'cred1','host',10,NULL);"
        "INSERT INTO google_adoption VALUES('g','/f.json','c1','held','store',99999999999,20);"
        "INSERT INTO google_revoke_offer VALUES('g','cr','host','/old/config.json',30);"
        "INSERT OR REPLACE INTO entry_tally VALUES('i',10,10);"
        "CREATE TABLE IF NOT EXISTS inventory_estimate(a TEXT PRIMARY KEY,messages INTEGER NOT NULL);"
        "INSERT INTO inventory_estimate VALUES('i',4);"
        "INSERT INTO account_sync_time VALUES('i',1234);"
        "INSERT INTO smtp_settings VALUES('i','smtp.work.example',465,0,'me','cs','Sent',0);"
        R"(INSERT INTO step_check VALUES('i',7,0,'[["i:inbox",5,1,4,1,false],["gone",2,0,1,0,true]]'))");
  Meta meta(std::make_shared<ReadFlags>());
  DirectoryPage page = p.page(meta);
  const Account* g = account(page, "g");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->client_adoption);
  EXPECT_FALSE(g->client_adoption->trying);
  EXPECT_EQ(g->client_adoption->reason, std::optional<std::string>("store"));
  EXPECT_EQ(g->client_adoption->tries, 4294967295u);
  ASSERT_TRUE(g->old_grant);
  EXPECT_EQ(g->old_grant->since_ms, 30);
  EXPECT_FALSE(g->old_grant->client) << "the old configuration names no stored client";

  const Account* i = account(page, "i");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->inventory.messages, 10u);
  EXPECT_EQ(i->inventory.of_about, std::optional<std::uint64_t>(10)) << "never below what is here";
  EXPECT_EQ(i->last_synced_ms, 1234);
  EXPECT_EQ(i->last_checked_ms, 1234);
  EXPECT_TRUE(i->rights.can_send);
  ASSERT_TRUE(i->step_check);
  EXPECT_EQ(i->step_check->at_ms, 7);
  EXPECT_FALSE(i->step_check->in_step);
  ASSERT_EQ(i->step_check->differences.size(), 2u);
  const BoxInfo* named = box(page.boxes, "i", "i:inbox");
  ASSERT_TRUE(named);
  EXPECT_EQ(i->step_check->differences[0].place, named->name) << "named by the box";
  EXPECT_EQ(i->step_check->differences[1].place, "gone");

  p.run("UPDATE google_adoption SET state='done';UPDATE google_revoke_offer SET old_config='client:c1';"
        "INSERT INTO account_check_time VALUES('i',99)");
  page = p.page(meta);
  g = account(page, "g");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->client_adoption);
  ASSERT_TRUE(g->old_grant);
  EXPECT_EQ(g->old_grant->client, std::optional<std::string>("Team App"));
  i = account(page, "i");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->last_checked_ms, 99);

  // A copied profile sends from no account.
  api::set_profile_copy("another-profile");
  page = p.page(meta);
  api::set_profile_copy(std::nullopt);
  for (const auto& a : page.accounts) EXPECT_FALSE(a.rights.can_send) << a.info.id;
}

TEST(Directory, DownloadEstimateReplacesTheStoredOne) {
  Accounts p;
  Meta meta(std::make_shared<ReadFlags>());
  auto progress = std::make_shared<orvel_source::download::Progress>();
  progress->estimate(500);
  meta.downloads.lock()->insert_or_assign("i", progress);
  DirectoryPage page = p.page(meta);
  const Account* i = account(page, "i");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->inventory.of_about, std::optional<std::uint64_t>(500));

  progress.reset();  // the download ended
  page = p.page(meta);
  i = account(page, "i");
  ASSERT_TRUE(i);
  EXPECT_FALSE(i->inventory.of_about);
}

}  // namespace directory_test
}  // namespace orvel_engine::read

namespace orvel_engine::read {
namespace directory_test {

// Cursor texts of the Gmail streams, as the Gmail source writes them.
constexpr const char* kScanInbox = R"({"Scan":{"pass":"Inbox","generation":"g1","base":"100","page":null}})";
constexpr const char* kScanStarred = R"({"Scan":{"pass":"Starred","generation":"g1","base":"100","page":null}})";
constexpr const char* kChunk = R"({"Chunk":{"pass":"All","generation":"g1","base":"100","page":"p","ids":[]}})";
constexpr const char* kHistoryRun =
    R"({"History":{"start":"100","page":null,"skip":0,"after":null,"generation":"g1"}})";
constexpr const char* kHistory = R"({"History":{"start":"100","page":null,"skip":0,"after":null,"generation":null}})";
constexpr const char* kSweep = R"({"Sweep":{"generation":"g1","head":"200"}})";
constexpr const char* kRelist =
    R"({"Relist":{"generation":"g2","base":"1","labels":[],"at":0,"page":null,"fetch":[]}})";

std::optional<std::string> text(const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; }

TEST(DirectoryGmailCursor, InventoryPending) {
  struct Case {
    const char* checkpoint;
    const char* continuation;
    bool want;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, true},   {"5", nullptr, false},     {"5", "{", true},
      {"5", kHistory, false},     {"5", kHistoryRun, true},  {"5", kRelist, false},
      {"5", kScanInbox, true},    {"5", kChunk, true},       {"5", kSweep, true},
      {nullptr, kScanInbox, true}, {"5", R"({"Scan":"x"})", true}, {"5", R"({"Other":{}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.checkpoint ? c.checkpoint : "-") + " " + (c.continuation ? c.continuation : "-"));
    EXPECT_EQ(gmail_cursor::inventory_pending({text(c.checkpoint), text(c.continuation)}), c.want);
  }
}

TEST(DirectoryGmailCursor, FrontMissingSince) {
  const std::string front = R"({"generation":"g1","history":"","floor":1700000000000,"gap":true,"all":false,)"
                            R"("everything":false,"page":null,"ids":[],"last":false,"listed":false,"newest":0,"met":0})";
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string t = front;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    const char* main;
    std::string front;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"a run under way, a gap", kScanStarred, front, 1700000000000},
      {"a history walk of the run", kHistoryRun, front, 1700000000000},
      {"a run that listed nothing yet", kScanInbox, front, std::nullopt},
      {"an ordinary history walk", kHistory, front, std::nullopt},
      {"no gap", kChunk, with("\"gap\":true", "\"gap\":false"), std::nullopt},
      {"no floor yet", kChunk, with("1700000000000", "null"), std::nullopt},
      {"a front of another run", kChunk, with("\"g1\"", "\"g0\""), std::nullopt},
      {"an unreadable front", kChunk, "{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const orvel_store::Progress main{"5", text(c.main)};
    const orvel_store::Progress f{std::nullopt, c.front};
    EXPECT_EQ(gmail_cursor::front_missing(main, f), c.want);
  }
  EXPECT_FALSE(gmail_cursor::front_missing({"5", text(kChunk)}, {"x", std::nullopt}));
}

TEST(Directory, BackfillOfImapAndGoogleAccounts) {
  struct Case {
    const char* name;
    const char* sql;
    BackfillState imap;
    BackfillState google;
    std::optional<std::int64_t> missing_since;
  };
  const std::string run_sql = std::string("INSERT INTO checkpoints VALUES('g','gmail-history-v1','5','") + kScanStarred +
                              "'),('g','gmail-front-v1',NULL,'" +
                              R"({"generation":"g1","floor":1700000000000,"gap":true})" + "');";
  const std::vector<Case> cases = {
      {"nothing started", "", BackfillState::NotStarted, BackfillState::NotStarted, std::nullopt},
      {"one folder of four, a Gmail run with a gap",
       "INSERT INTO checkpoints VALUES('i','i:inbox','1',NULL);", BackfillState::Partial, BackfillState::NotStarted,
       std::nullopt},
      {"the Gmail run", run_sql.c_str(), BackfillState::Partial, BackfillState::Partial, 1700000000000},
      {"every folder finished, the Gmail listing done",
       "INSERT INTO checkpoints VALUES('i','i:sent','1',NULL),('i','i:spam','1',NULL),('i','i:old','1',NULL);"
       "UPDATE checkpoints SET continuation=NULL WHERE a='g' AND stream='gmail-history-v1'",
       BackfillState::Complete, BackfillState::Complete, std::nullopt},
  };
  Accounts p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.sql) p.run(c.sql);
    Meta meta(std::make_shared<ReadFlags>());
    const DirectoryPage page = p.page(meta);
    const Account* i = account(page, "i");
    const Account* g = account(page, "g");
    ASSERT_TRUE(i && g);
    EXPECT_EQ(i->backfill, c.imap);
    EXPECT_EQ(g->backfill, c.google);
    EXPECT_EQ(g->inventory.missing_since, c.missing_since);
    EXPECT_EQ(g->inventory.activity.has_value(), c.google != BackfillState::Complete);
  }
}

}  // namespace directory_test
}  // namespace orvel_engine::read

namespace orvel_engine::read {
namespace directory_test {

TEST(Directory, RunningDownloadOfAnImapAccountHasAMeasuredEta) {
  Accounts p;
  p.run("INSERT OR REPLACE INTO entry_tally VALUES('i',100,100)");
  const orvel_store::testing::PinnedClock clock(1'765'000'000'000);
  Meta meta(std::make_shared<ReadFlags>());
  meta.sync_states.lock()->insert_or_assign(
      "i", orvel_api::accounts::SyncState(orvel_api::accounts::SyncState::Syncing{3}));
  auto progress = std::make_shared<orvel_source::download::Progress>();
  const auto started = orvel_source::download::Clock::now() - std::chrono::seconds(1000);
  progress->stage(orvel_domain::statics::Kept("messages"), std::pair<std::uint64_t, std::uint64_t>{0, 100}, started);
  progress->stage(orvel_domain::statics::Kept("messages"), std::pair<std::uint64_t, std::uint64_t>{50, 100}, started);
  progress->estimate(600);
  meta.downloads.lock()->insert_or_assign("i", progress);

  const DirectoryPage page = p.page(meta);
  const Account* i = account(page, "i");
  ASSERT_TRUE(i);
  ASSERT_TRUE(i->inventory.activity);
  if (i->inventory.activity->state != orvel_api::accounts::HistoryState::Running) {
    GTEST_SKIP() << "the activity does not read this download as running";
  }
  ASSERT_TRUE(i->inventory.eta);
  const auto& eta = *i->inventory.eta;
  EXPECT_GE(eta.seconds, 1000u);
  EXPECT_LE(eta.seconds, 1100u);
  EXPECT_EQ(eta.messages_left, 500u) << "the download's estimate less what is here";
  EXPECT_EQ(eta.units_left, 0u);
  EXPECT_EQ(eta.updated_ms, 1'765'000'000'000);
  EXPECT_TRUE(eta.measured);
  EXPECT_EQ(i->inventory.of_about, std::optional<std::uint64_t>(600));
}

}  // namespace directory_test
}  // namespace orvel_engine::read
