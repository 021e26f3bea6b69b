#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace schema_test {

namespace fs = std::filesystem;
using testing::TempDir;

std::string invalid_text(const Error& e) {
  const auto* i = std::get_if<Error::Invalid>(&e.v);
  return i ? std::string(i->value.str()) : "not Invalid: " + e.message();
}

// Every schema object with its SQL and, for tables, its columns.
std::map<std::string, std::string> schema_of(Connection& c) {
  std::map<std::string, std::string> out;
  auto st = c.prepare("SELECT type||' '||name,coalesce(sql,'') FROM sqlite_master");
  while (*st->step()) {
    auto [name, sql] = *st->row<std::string, std::string>();
    out[name] = sql;
  }
  auto cols = c.prepare(
      "SELECT m.name,group_concat(p.name||':'||p.type||':'||p.\"notnull\"||':'||"
      "coalesce(p.dflt_value,''),',') FROM sqlite_master m,pragma_table_info(m.name) p "
      "WHERE m.type='table' GROUP BY m.name");
  while (*cols->step()) {
    auto [name, list] = *cols->row<std::string, std::string>();
    out["columns " + name] = list;
  }
  return out;
}

TEST(StoreSchema, CreateMakesACurrentProfile) {
  for (bool fixture : {false, true}) {
    SCOPED_TRACE(fixture ? "fixture" : "plain");
    TempDir tmp;
    const fs::path dir = tmp / "new" / "profile";
    auto s = Store::create(dir, std::nullopt, fixture);
    ASSERT_TRUE(s) << s.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(s->holds_lock());
    EXPECT_TRUE(s->writable());
    EXPECT_FALSE(s->projection());

    Connection& c = s->connection();
    EXPECT_EQ(*c.user_version(), 25);
    EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM schema_compat"), 1);
    EXPECT_EQ(*min_reader(c), 24);
    EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM profile"), 1);
    EXPECT_EQ(*c.query_one<std::int64_t>("SELECT fixture FROM profile WHERE singleton=1"),
              fixture ? 1 : 0);
    EXPECT_EQ(*c.query_one<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*c.query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*c.query_one<std::int64_t>("PRAGMA synchronous"), 2);
  }
}

TEST(StoreSchema, EveryTableOfTheSequenceIsThere) {
  TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s) << s.error().message();
  const char* names[] = {
      // core and upgrades
      "demo", "accounts", "collections", "conversations", "entries", "recipients", "invites",
      "parts", "memberships", "checkpoints", "ops", "patches", "effective", "profile",
      "imap_accounts", "thread_alias", "imap_location", "imap_location_entry", "schema_compat",
      // the every-open sequence
      "correspondent", "correspondent_term", "correspondent_sent", "people_version",
      "correspondent_rank", "correspondent_match", "part_cut", "part_size_estimate",
      "mime_descriptor", "arrival", "arrival_entry", "arrival_base", "image_sender", "smtp_size",
      "server_attachment", "server_scan", "send_blocked", "label_undo", "mail_markup",
      "markup_scan", "mail_auth", "draft_remote", "google_clients", "google_adoption",
      "google_revoke_offer", "ms_registrations", "snoozes", "snoozes_due", "entry_problem",
      "entry_problem_due", "label_due", "label_seen", "label_color", "inventory_estimate",
      "repl_mark", "repl_after", "repl_state", "mesh_account", "peer_catalog", "peer_checkpoint",
      "peer_label_due", "peer_label_seen", "peer_entry_order", "write_origin", "handed_term",
      "relay_origin", "request_done", "requests_by_age", "mail_verdict", "body_cache_bytes",
      "body_bytes_i", "body_bytes_d", "body_bytes_u", "identity_seen", "identity_check",
      "invite_answer", "step_check", "default_from", "provider_count", "unsubscribed",
      "sender_choice", "screener", "screened", "mail_verdict_held", "morvane", "followups",
      "followups_due", "followups_of", "muted_conversation", "blocked_sender", "quiet_seen",
      "autopilot_rule", "autopilot_run", "autopilot_run_entry", "autopilot_firing",
      "autopilot_seen", "files_by_entry", "entry_flags", "entry_dates",
      "profile_repair"};
  Connection& c = s->connection();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(*c.has_object(name));
  }
  // Only a profile holding a follower copy has the copy objects.
  EXPECT_FALSE(*c.has_object("repl_import"));
  // The mesh's declaration of verdicts comes first and stays.
  EXPECT_EQ(*c.query_one<std::string>(
                "SELECT type FROM pragma_table_info('mail_verdict') WHERE name='important'"),
            "INTEGER");
  // Columns that later builds add.
  for (auto [table, column] : {std::pair{"profile", "id"}, {"imap_accounts", "oauth"},
                               {"imap_accounts", "public_only"}, {"handed_term", "returned"},
                               {"draft_remote", "other"}, {"draft_remote", "marker"},
                               {"google_clients", "client_id"}}) {
    SCOPED_TRACE(std::string(table) + "." + column);
    EXPECT_TRUE(*c.has_column(table, column));
  }
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT max(v) FROM people_version"), 3);
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT bytes FROM body_cache_bytes"), 0);
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT seq FROM autopilot_seen WHERE singleton=1"), 0);
  auto id = *s->profile_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
}

TEST(StoreSchema, ReopeningChangesNothing) {
  TempDir tmp;
  std::map<std::string, std::string> first;
  std::optional<std::string> id;
  {
    auto s = Store::create(tmp.path(), std::nullopt, false);
    ASSERT_TRUE(s);
    first = schema_of(s->connection());
    id = *s->profile_id();
  }
  for (int round = 0; round < 2; ++round) {
    auto s = Store::open(tmp.path(), true);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(schema_of(s->connection()), first);
    EXPECT_EQ(*s->profile_id(), id) << "the identity never changes";
    EXPECT_EQ(*s->connection().user_version(), 25);
  }
}

TEST(StoreSchema, CreateTwiceIsRefused) {
  TempDir tmp;
  {
    auto s = Store::create(tmp.path(), std::nullopt, true);
    ASSERT_TRUE(s);
    auto busy = Store::create(tmp.path(), std::nullopt, false);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(std::holds_alternative<Error::Busy>(busy.error().v));
  }
  auto again = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(invalid_text(again.error()), "profile already initialized");
  auto s = Store::open(tmp.path(), true);
  ASSERT_TRUE(s) << "the lock went with the refused create";
  EXPECT_EQ(*s->connection().query_one<std::int64_t>("SELECT fixture FROM profile"), 1);
}

TEST(StoreSchema, DemoScaleIsCheckedFirst) {
  struct Case {
    std::size_t scale;
    bool ok;
  };
  const std::vector<Case> cases = {{0, false}, {1, true}, {20, true}, {21, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    TempDir tmp;
    const fs::path dir = tmp / "p";
    auto s = Store::create(dir, Demo{1, 2, 3, c.scale}, false);
    if (c.ok) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->demo()->scale, c.scale);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(invalid_text(s.error()), "scale must be in 1..=20");
      EXPECT_FALSE(fs::exists(dir)) << "nothing is touched on disk";
    }
  }
}

// A profile of this build turned back into one of `version`, as an earlier
// build left it.
void downgrade(const fs::path& dir, std::int32_t version, bool keep_imap_location) {
  { ASSERT_TRUE(Store::create(dir, std::nullopt, false)); }
  Connection c = testing::raw(dir / "orvel.sqlite");
  ASSERT_TRUE(c.batch("DROP TABLE schema_compat"));
  if (!keep_imap_location) {
    ASSERT_TRUE(c.batch("DROP TABLE imap_location"));
  }
  ASSERT_TRUE(c.batch("PRAGMA user_version=" + std::to_string(version)));
}

TEST(StoreSchema, VersionTwentyFourOnlyGainsCompatibility) {
  TempDir tmp;
  downgrade(tmp.path(), 24, true);
  {
    Connection c = testing::raw(tmp / "orvel.sqlite");
    ASSERT_TRUE(c.batch(
        "INSERT INTO accounts VALUES('g','G','imap','G',NULL,1,'folders',0);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('g','h',993,'implicit','u',NULL,'c1',0,'X-GM-EXT-1');"
        "INSERT INTO checkpoints VALUES('g','s','c',NULL);"));
  }
  // A plain CREATE of imap_location would fail on the table that is there.
  auto s = Store::open(tmp.path(), true);
  ASSERT_TRUE(s) << s.error().message();
  Connection& c = s->connection();
  EXPECT_EQ(*c.user_version(), 25);
  EXPECT_EQ(*min_reader(c), 24);
  EXPECT_EQ(*c.query_one<std::string>("SELECT filing FROM accounts"), "folders");
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM checkpoints"), 1);
}

TEST(StoreSchema, GmailOverImapSwitchesToLabels) {
  struct Case {
    const char* caps;
    bool gmail;
  };
  const std::vector<Case> cases = {
      {"IMAP4rev1 X-GM-EXT-1 IDLE", true},
      {"x-gm-ext-1", true},
      {"IMAP4rev1 X-GM-EXT-12", false},
      {"FOOX-GM-EXT-1", false},
      {"", false},
  };
  TempDir tmp;
  downgrade(tmp.path(), 2, false);
  {
    Connection c = testing::raw(tmp / "orvel.sqlite");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string id = "a" + std::to_string(i);
      ASSERT_TRUE(c.execute("INSERT INTO accounts VALUES(?1,'n','imap','n',NULL,1,'folders',0)", id));
      ASSERT_TRUE(c.execute(
          "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,"
          "server_caps) VALUES(?1,'h',993,'implicit','u',NULL,?1,0,?2)", id,
          cases[i].caps));
      ASSERT_TRUE(c.execute("INSERT INTO checkpoints VALUES(?1,'inbox','c',NULL)", id));
    }
  }
  auto s = Store::open(tmp.path(), true);
  ASSERT_TRUE(s) << s.error().message();
  Connection& c = s->connection();
  EXPECT_EQ(*c.user_version(), 25);
  EXPECT_TRUE(*c.has_object("imap_location_entry"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].caps);
    const std::string id = "a" + std::to_string(i);
    EXPECT_EQ(*c.query_one<std::string>("SELECT filing FROM accounts WHERE id=?1", id),
              cases[i].gmail ? "labels" : "folders");
    EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM checkpoints WHERE a=?1", id),
              cases[i].gmail ? 0 : 1);
  }
}

TEST(StoreSchema, OlderFeatureTablesAreMigrated) {
  TempDir tmp;
  { ASSERT_TRUE(Store::create(tmp.path(), std::nullopt, false)); }
  {
    Connection c = testing::raw(tmp / "orvel.sqlite");
    ASSERT_TRUE(c.batch(R"sql(
      DROP TABLE handed_term; CREATE TABLE handed_term(j INTEGER PRIMARY KEY,term INTEGER NOT NULL);
      INSERT INTO handed_term VALUES(4,1);
      DROP INDEX entry_problem_due; DROP TABLE entry_problem;
      CREATE TABLE entry_problem(a TEXT,entry TEXT,reason TEXT NOT NULL,PRIMARY KEY(a,entry)) WITHOUT ROWID;
      ALTER TABLE profile DROP COLUMN id;
      INSERT INTO accounts VALUES('m','M','imap','M',NULL,1,'folders',0);
      INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps,oauth)
        VALUES('m','h',993,'implicit','u','c',0,'','{"app":"ABCDEFGH-1234","tenant":"Contoso","source":"own"}');
      INSERT INTO accounts VALUES('b','B','imap','B',NULL,1,'folders',0);
      INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps,oauth)
        VALUES('b','h',993,'implicit','u','d',0,'','{"app":"X","tenant":"common","source":"builtIn"}');
      INSERT INTO mail_markup VALUES('m','e',0,'Order','named',NULL,NULL);
      INSERT INTO markup_scan VALUES('m','e');
    )sql"));
  }
  auto s = Store::open(tmp.path(), true);
  ASSERT_TRUE(s) << s.error().message();
  Connection& c = s->connection();
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT returned FROM handed_term WHERE j=4"), 0);
  EXPECT_TRUE(*c.has_column("entry_problem", "tries"));
  EXPECT_TRUE(*c.has_column("entry_problem", "next_ms"));
  EXPECT_TRUE(*c.has_object("entry_problem_due"));
  EXPECT_TRUE((*s->profile_id()).has_value());
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM ms_registrations"), 1);
  EXPECT_EQ(*c.query_one<std::string>("SELECT id||'|'||name FROM ms_registrations"),
            "ms-abcdefgh-1234-contoso|Microsoft app ABCDEFGH (Contoso)");
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM mail_markup"), 0);
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM markup_scan"), 0);
}

TEST(StoreSchema, RegistrationNamesStayUnique) {
  TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->connection().batch(
      "INSERT INTO google_clients VALUES('g','microsoft APP 12345678 2','h','p',NULL,'c','h',0,NULL)"));
  struct Case {
    const char* app;
    const char* tenant;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"1234567890", "common", "Microsoft app 12345678"},
      {"12345678ab", "COMMON", "Microsoft app 12345678 3"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "t",
       "Microsoft app \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 (t)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    auto id = s->account_book().ms_registration_for(c.app, c.tenant, 5);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*s->connection().query_one<std::string>("SELECT name FROM ms_registrations WHERE id=?1",
                                                      *id),
              c.name);
    EXPECT_EQ(*s->account_book().ms_registration_for(c.app, c.tenant, 6), *id) << "found, not made again";
  }
}

TEST(StoreSchema, FailingStepFailsTheOpenAndFreesTheLock) {
  TempDir tmp;
  { ASSERT_TRUE(Store::create(tmp.path(), std::nullopt, false)); }
  {
    Connection c = testing::raw(tmp / "orvel.sqlite");
    ASSERT_TRUE(c.batch("DROP INDEX entry_problem_due;DROP TABLE entry_problem;"
                        "CREATE VIEW entry_problem AS SELECT 1 AS a"));
  }
  auto s = Store::open(tmp.path(), true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(std::holds_alternative<Error::Sql>(s.error().v)) << s.error().message();
  EXPECT_TRUE(owner(tmp.path()));
}

TEST(StoreSchema, CopySchemaComesWithAFollowerCopy) {
  TempDir tmp;
  { ASSERT_TRUE(Store::create(tmp.path(), std::nullopt, false)); }
  {
    Connection c = testing::raw(tmp / "orvel.sqlite");
    ASSERT_TRUE(c.batch("INSERT INTO peer_catalog VALUES('a','{}')"));
  }
  auto s = Store::open(tmp.path(), true);
  ASSERT_TRUE(s) << s.error().message();
  for (const char* name : {"repl_import", "copy_ordinal", "copy_next_ordinal"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(*s->connection().has_object(name));
  }
}

}  // namespace schema_test
}  // namespace orvel_store
