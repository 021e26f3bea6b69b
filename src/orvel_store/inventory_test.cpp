#include "orvel_store/inventory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::plan {
namespace inventory_test {

namespace fs = std::filesystem;
using testing::TempDir;

void run(Connection& c, std::string_view sql) {
  auto r = c.batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

Store make_profile(const fs::path& dir, bool fixture = false) {
  auto s = Store::create(dir, std::nullopt, fixture);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return std::move(*s);
}

// Runs the schema steps of the engine's start on `store`.
void start_steps(Store& store) {
  using Step = Result<void> (schema::Steps::*)();
  for (Step s :
       {&schema::Steps::init_credentials, &schema::Steps::init_google, &schema::Steps::init_outbox,
        &schema::Steps::init_submissions, &schema::Steps::init_attachments,
        &schema::Steps::init_search, &schema::Steps::init_local_journal}) {
    auto r = (store.schema_steps().*s)();
    ASSERT_TRUE(r) << r.error().message();
  }
}

// A profile that has every table of the start's schema and of the table
// catalogue.
Store full_profile(const fs::path& dir, bool fixture = false) {
  Store store = make_profile(dir, fixture);
  start_steps(store);
  for (const auto& [name, kind] : table_catalogue()) {
    run(store.connection(), "CREATE TABLE IF NOT EXISTS " + quote_ident(name) + "(x);");
  }
  return store;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The throwaway folders of this process's inventories.
std::vector<fs::path> plan_folders() {
  std::vector<fs::path> out;
  const std::string prefix = "orvel-plan-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

Plan plan_of(const fs::path& profile) {
  auto p = plan(profile);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? std::move(*p) : Plan{};
}

// ---- the table questions ----

TEST(PlanTables, HasHasColTablesColumns) {
  TempDir tmp;
  Connection c = testing::raw(tmp / "db.sqlite");
  run(c,
      "CREATE TABLE b(z,y,x);CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT,v);"
      "CREATE VIRTUAL TABLE f USING fts5(body);CREATE VIEW v AS SELECT 1;"
      "CREATE INDEX b_z ON b(z);INSERT INTO a(v) VALUES(1);");

  struct HasCase {
    std::string table;
    bool want;
  };
  const std::vector<HasCase> has_cases = {
      {"a", true},      {"b", true},    {"f", true},  // a virtual table counts
      {"f_data", true},                               // and its shadow tables are tables
      {"v", false},     {"b_z", false}, {"missing", false}, {"A", false},
  };
  for (const auto& h : has_cases) {
    SCOPED_TRACE(h.table);
    EXPECT_EQ(has(c, h.table), h.want);
  }

  struct ColCase {
    std::string table;
    std::vector<std::string> want;
  };
  const std::vector<ColCase> col_cases = {
      {"b", {"z", "y", "x"}},  // declaration order
      {"a", {"id", "v"}},     {"f", {"body"}}, {"v", {"1"}}, {"missing", {}},
  };
  for (const auto& cc : col_cases) {
    SCOPED_TRACE(cc.table);
    auto cols = columns(c, cc.table);
    ASSERT_TRUE(cols) << cols.error().message();
    EXPECT_EQ(*cols, cc.want);
  }
  EXPECT_TRUE(has_col(c, "b", "y"));
  EXPECT_FALSE(has_col(c, "b", "Y"));
  EXPECT_FALSE(has_col(c, "missing", "y"));

  auto all = tables(c);
  ASSERT_TRUE(all) << all.error().message();
  // sqlite_sequence is left out; the names are ascending.
  const std::vector<std::string> want = {"a",         "b",      "f",         "f_config",
                                         "f_content", "f_data", "f_docsize", "f_idx"};
  EXPECT_EQ(*all, want);
}

// ---- the schema steps of the engine's start ----

TEST(StartSchema, StepsMakeTheirTablesAndRunAgainUnchanged) {
  TempDir tmp;
  Store store = make_profile(tmp.path());
  run(store.connection(),
      "INSERT INTO accounts VALUES('a1','One','imap','One',NULL,0,'folders',1);"
      "INSERT INTO conversations VALUES('a1','c1','t',1,'primary',0);"
      "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
      "VALUES('a1','e1','c1','x',1,'p',0,0);");
  start_steps(store);
  Connection& c = store.connection();
  const std::vector<std::string> made = {"imap_signin_needed",
                                         "account_check_time",
                                         "account_sync_time",
                                         "pending_credential",
                                         "google_accounts",
                                         "google_replica_migration",
                                         "send_as",
                                         "send_as_signature",
                                         "send_as_refresh",
                                         "retired_google_label",
                                         "modify_grant",
                                         "google_budget",
                                         "google_cooldown",
                                         "google_warm_skip",
                                         "google_warm",
                                         "google_seen",
                                         "write_policy",
                                         "write_folder",
                                         "write_group",
                                         "write_job",
                                         "write_patch",
                                         "move_witness",
                                         "compose_headers",
                                         "compose_draft",
                                         "discarded_draft",
                                         "draft_migration",
                                         "smtp_settings",
                                         "send_check_floor",
                                         "send_verified",
                                         "submission",
                                         "mail_signals",
                                         "draft_saved",
                                         "draft_continues",
                                         "draft_cleanup",
                                         "entry_tally",
                                         "watcher_event",
                                         "attachment_cache",
                                         "mail_fts",
                                         "search_index",
                                         "search_dirty",
                                         "local_actions",
                                         "local_fields"};
  for (const auto& name : made) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(has(c, name));
    EXPECT_TRUE(table_kind(name).has_value()) << "not in the catalogue";
  }
  for (std::string_view view : {"write_latest", "write_memberships"}) {
    auto v = c.has_object(view);
    ASSERT_TRUE(v);
    EXPECT_TRUE(*v) << view;
  }
  // Added columns stand after the first ones.
  auto job = columns(c, "write_job");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->back(), "reason");
  auto sub = columns(c, "submission");
  ASSERT_TRUE(sub);
  EXPECT_EQ(
      std::vector<std::string>(sub->end() - 6, sub->end()),
      (std::vector<std::string>{"failure", "anyway", "copies", "scheduled_ms", "released_ms", "handed"}));
  auto headers = columns(c, "compose_headers");
  ASSERT_TRUE(headers);
  EXPECT_EQ(std::vector<std::string>(headers->end() - 5, headers->end()),
            (std::vector<std::string>{"delivery_addresses", "unsub", "unsub_post", "bcc",
                                      "delivered_to"}));
  // The stored message was queued for the index, which now has its version,
  // and the tally counted it.
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM search_dirty"), 1);
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT v FROM search_index"), 4);
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT entries FROM entry_tally WHERE a='a1'"), 1);

  // The same steps again change nothing.
  auto before = schema_report(tmp.path());
  ASSERT_TRUE(before && before->has_value());
  auto sql_of = [&c] {
    std::vector<std::string> out;
    auto st = c.prepare(
        "SELECT type||' '||name||' '||ifnull(sql,'') FROM sqlite_master ORDER BY "
        "type,name");
    while (*st->step()) out.push_back(*st->column<std::string>(0));
    return out;
  };
  const auto schema_before = sql_of();
  start_steps(store);
  EXPECT_EQ(sql_of(), schema_before);
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM search_index"), 1);
}

TEST(StartSchema, JobsInFlightBecomeUncertain) {
  TempDir tmp;
  Store store = make_profile(tmp.path());
  start_steps(store);
  Connection& c = store.connection();
  run(c,
      "INSERT INTO accounts VALUES('a1','One','imap','One',NULL,0,'folders',1);"
      "INSERT INTO write_group(id,a,created) VALUES(1,'a1',5);"
      "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES"
      "(1,1,'e','t','flag','','sending'),(2,1,'e','t','flag','','queued');");
  auto r = store.schema_steps().init_outbox();
  ASSERT_TRUE(r) << r.error().message();
  auto st =
      c.prepare("SELECT group_concat(state,',') FROM (SELECT state FROM write_job ORDER BY j)");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->column<std::string>(0), "uncertain,queued");
}

// The write views are made again only when their stored text is not the
// current one: an unchanged start leaves the schema as it is, so no other
// connection has to read it again.
TEST(StartSchema, WriteViewsRenewedOnlyWhenChanged) {
  TempDir tmp;
  Store store = make_profile(tmp.path());
  start_steps(store);
  Connection& c = store.connection();
  auto schema_version = [&c] { return *c.query_one<std::int64_t>("PRAGMA schema_version"); };
  auto view_sql = [&c](std::string_view name) {
    return *c.query_one<std::string>("SELECT sql FROM sqlite_master WHERE type='view' AND name=?1", name);
  };
  const std::int64_t before = schema_version();
  const std::string latest = view_sql("write_latest");
  const std::string memberships = view_sql("write_memberships");
  ASSERT_TRUE(store.schema_steps().init_outbox());
  EXPECT_EQ(schema_version(), before);

  // Views of an older build, and a profile that lost one of them.
  struct Case {
    std::string_view name;
    std::string_view setup;
  };
  const Case cases[] = {
      {"older latest",
       "DROP VIEW write_memberships;DROP VIEW write_latest;"
       "CREATE VIEW write_latest AS SELECT 1 AS a,2 AS entry,3 AS field,4 AS desired;"
       "CREATE VIEW write_memberships AS SELECT a,entry,field AS box FROM write_latest;"},
      {"older memberships",
       "DROP VIEW write_memberships;CREATE VIEW write_memberships AS SELECT 1 AS a,2 AS entry,3 AS box;"},
      {"missing memberships", "DROP VIEW write_memberships;"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run(c, k.setup);
    ASSERT_TRUE(store.schema_steps().init_outbox());
    EXPECT_EQ(view_sql("write_latest"), latest);
    EXPECT_EQ(view_sql("write_memberships"), memberships);
    EXPECT_TRUE(c.query_one<std::int64_t>("SELECT count(*) FROM write_memberships"));
  }
}

TEST(StartSchema, SavingTimesTalliesAndEventClock) {
  TempDir tmp;
  Store store = make_profile(tmp.path());
  start_steps(store);
  Connection& c = store.connection();
  run(c,
      "INSERT INTO accounts VALUES('a1','One','imap','One',NULL,0,'folders',1);"
      "INSERT INTO conversations VALUES('a1','c1','t',1,'primary',0);"
      "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES"
      "('a1','e1','c1','x',1,'p',0,0),('a1','e2','c1','x',2,'p',0,0);"
      "INSERT INTO mail_signals VALUES('a1','e1',3);"
      "INSERT INTO compose_draft VALUES('d1','a1',1,'{}');"
      "INSERT INTO watcher_event(a,kind) VALUES('a1','account.trouble');");
  {
    auto tally = c.prepare("SELECT entries,signals FROM entry_tally WHERE a='a1'");
    ASSERT_TRUE(tally && *tally->step());
    EXPECT_EQ((*tally->row<std::int64_t, std::int64_t>()),
              (std::tuple<std::int64_t, std::int64_t>{2, 1}));
  }
  run(c, "DELETE FROM entries WHERE id='e2';DELETE FROM mail_signals;");
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT entries+10*signals FROM entry_tally"), 1);

  // Saving times and the event clock are milliseconds since the epoch.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (std::string_view sql :
       {"SELECT saved_ms FROM draft_saved WHERE id='d1'", "SELECT at_ms FROM watcher_event"}) {
    SCOPED_TRACE(std::string(sql));
    auto v = c.query_one<std::int64_t>(sql);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_LE(std::llabs(*v - now_ms), 60000);
  }
  run(c, "DELETE FROM compose_draft;");
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM draft_saved"), 0);
}

TEST(StartSchema, PendingCredentials) {
  TempDir tmp;
  Store store = make_profile(tmp.path());
  start_steps(store);
  run(store.connection(),
      "INSERT INTO pending_credential VALUES('h1','imap.example',0),('h2','smtp.example',1);");
  auto p = store.schema_steps().pending_credentials();
  ASSERT_TRUE(p) << p.error().message();
  const std::vector<schema::PendingCredential> want = {{"h1", "imap.example", false},
                                                       {"h2", "smtp.example", true}};
  EXPECT_EQ(*p, want);
}

// ---- the inventory ----

TEST(Plan, FolderWithoutDatabase) {
  struct Case {
    std::string name;
    std::optional<std::string> note;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no note", std::nullopt, std::nullopt},
      {"a note", "  orvelctl 1.0 schema=25 at_ms=1 path=/p\n",
       "orvelctl 1.0 schema=25 at_ms=1 path=/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.note) write(tmp / "last-opened", *c.note);
    const auto folders = plan_folders();
    Plan want;
    want.last_opened_by = c.want;
    EXPECT_EQ(plan_of(tmp.path()), want);
    EXPECT_EQ(plan_folders(), folders) << "no throwaway profile is made";
  }
}

TEST(Plan, CreatedProfileLacksTheStartTables) {
  struct Case {
    std::string name;
    bool fixture;
  };
  for (const auto& c : std::vector<Case>{{"ordinary", false}, {"fixture", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    make_profile(tmp.path(), c.fixture);
    const Plan p = plan_of(tmp.path());
    EXPECT_EQ(p.schema, (SchemaInfo{kSchemaVersion, kMinReader}));
    EXPECT_EQ(p.test_profile, c.fixture);
    EXPECT_TRUE(std::is_sorted(p.tables_added.begin(), p.tables_added.end()));
    EXPECT_EQ(std::set<std::string>(p.tables_added.begin(), p.tables_added.end()).size(),
              p.tables_added.size());
    const std::set<std::string> added(p.tables_added.begin(), p.tables_added.end());
    // From the start's steps; not one made only at its first use.
    for (std::string name : {"pending_credential", "google_accounts", "write_job", "submission",
                             "mail_fts", "search_dirty", "local_fields"}) {
      EXPECT_TRUE(added.contains(name)) << name;
    }
    EXPECT_FALSE(added.contains("write_bundle"));
    for (const auto& name : p.tables_added) {
      EXPECT_FALSE(name.starts_with("mail_fts_")) << name;
    }
    // Tables the created profile already has are not listed.
    EXPECT_FALSE(added.contains("accounts"));
    EXPECT_FALSE(added.contains("profile_repair"));
    EXPECT_TRUE(p.columns_added.empty());
    EXPECT_TRUE(p.tables_dropped.empty());
    EXPECT_TRUE(p.google.empty() && p.clients.empty() && p.imap.empty() && p.unfinished.empty());
  }
  EXPECT_TRUE(plan_folders().empty());
}

TEST(Plan, ProfileWithTheWholeSchemaNeedsNothing) {
  TempDir tmp;
  { full_profile(tmp.path()); }
  const Plan p = plan_of(tmp.path());
  EXPECT_EQ(p.tables_added, std::vector<std::string>{});
  EXPECT_TRUE(p.columns_added.empty());
  EXPECT_TRUE(p.tables_dropped.empty());
}

TEST(Plan, SchemaChangesOfTheNextStart) {
  struct Case {
    std::string name;
    std::string change;
    std::vector<std::string> added;
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<std::string> dropped;
  };
  const std::vector<Case> cases = {
      {"full-text table missing", "DROP TABLE mail_fts;", {"mail_fts"}, {}, {}},
      // The start makes it only when a bulk action is first queued.
      {"table made at its first use missing", "DROP TABLE write_bundle;", {}, {}, {}},
      {"two tables missing",
       "DROP TABLE local_fields;DROP TABLE attachment_cache;",
       {"attachment_cache", "local_fields"},
       {},
       {}},
      {"columns missing",
       "ALTER TABLE write_job DROP COLUMN reason;ALTER TABLE compose_headers DROP COLUMN bcc;"
       "ALTER TABLE compose_headers DROP COLUMN delivered_to;",
       {},
       {{"compose_headers", "bcc"}, {"compose_headers", "delivered_to"}, {"write_job", "reason"}},
       {}},
      {"retired full-text tables",
       "CREATE TABLE entry_fts_data(x);CREATE TABLE entry_fts(x);CREATE TABLE mail_fts_content(x);",
       {},
       {},
       {"entry_fts", "entry_fts_data", "mail_fts_content"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      Store store = full_profile(tmp.path());
      run(store.connection(), c.change);
    }
    const Plan p = plan_of(tmp.path());
    EXPECT_EQ(p.tables_added, c.added);
    EXPECT_EQ(p.columns_added, c.columns);
    EXPECT_EQ(p.tables_dropped, c.dropped);
  }
}

TEST(Plan, LastOpenedBy) {
  std::string long_note;
  for (int i = 0; i < 500; ++i) long_note += "é";
  std::string first_400;
  for (int i = 0; i < 400; ++i) first_400 += "é";
  struct Case {
    std::string name;
    std::optional<std::string> note;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"500 characters", long_note, first_400},
      {"only white space", " \t\n\u3000\n", ""},
      {"trimmed", "\n  build 7 path=/x \n", "build 7 path=/x"},
      {"not UTF-8", "build \xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    make_profile(tmp.path());
    if (c.note) write(tmp / "last-opened", *c.note);
    EXPECT_EQ(plan_of(tmp.path()).last_opened_by, c.want);
  }
}

TEST(Plan, AccountsClientsAndHandles) {
  TempDir tmp;
  {
    Store store = make_profile(tmp.path());
    start_steps(store);
    run(store.connection(), R"sql(
INSERT INTO accounts VALUES('g1','Zed','google','Zed','z@example.com',0,'labels',0);
INSERT INTO accounts VALUES('g2','Amy','google','Amy','a@example.com',0,'labels',0);
INSERT INTO accounts VALUES('i1','Mid','imap','Mid',NULL,0,'folders',1);
INSERT INTO accounts VALUES('i2','Bob','imap','Bob',NULL,0,'folders',1);
INSERT INTO google_accounts VALUES('g1','builtin:google',NULL,'cg1',0);
INSERT INTO google_accounts VALUES('g2','client:c1','http://127.0.0.1:9','cg2',3);
INSERT INTO google_adoption(a,file,client,state,reason,tries,at_ms) VALUES('g2','f',NULL,'waiting','clientInvalid',2,1);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('i1','h',993,'tls','u',NULL,'ci1',0,'');
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('i2','h',993,'tls','u',NULL,'ci2',0,'');
INSERT INTO google_clients(id,name,hint,project,domain,credential,host,added_ms,client_id) VALUES('c2','beta','h2','p2',NULL,'cc2','x',1,NULL);
INSERT INTO google_clients(id,name,hint,project,domain,credential,host,added_ms,client_id) VALUES('c1','alpha','h1','p1',NULL,'cc1','x',1,'id-1');
INSERT INTO pending_credential VALUES('zz','h',0),('aa','h',0);
)sql");
  }
  const Plan p = plan_of(tmp.path());
  const std::vector<PlanGoogle> google = {
      {"g2", "Amy", "client:c1", "cg2", "http://127.0.0.1:9", true,
       Adoption{"waiting", "clientInvalid", 2}},
      {"g1", "Zed", "builtin:google", "cg1", std::nullopt, false, std::nullopt},
  };
  EXPECT_EQ(p.google, google);
  const std::vector<PlanClient> clients = {{"c1", "alpha", "p1", "id-1", "cc1"},
                                           {"c2", "beta", "p2", std::nullopt, "cc2"}};
  EXPECT_EQ(p.clients, clients);
  const std::vector<std::pair<std::string, std::string>> imap = {{"Bob", "ci2"}, {"Mid", "ci1"}};
  EXPECT_EQ(p.imap, imap);
  EXPECT_EQ(p.unfinished, (std::vector<std::string>{"aa", "zz"}));

  auto handles = credential_handles(tmp.path());
  ASSERT_TRUE(handles) << handles.error().message();
  // In table order: Google accounts, IMAP accounts, SMTP settings, clients.
  std::vector<std::string> head(handles->referenced.begin(), handles->referenced.begin() + 2);
  std::sort(head.begin(), head.end());
  EXPECT_EQ(head, (std::vector<std::string>{"cg1", "cg2"}));
  ASSERT_EQ(handles->referenced.size(), 6u);
  std::vector<std::string> imap_part(handles->referenced.begin() + 2,
                                     handles->referenced.begin() + 4);
  std::sort(imap_part.begin(), imap_part.end());
  EXPECT_EQ(imap_part, (std::vector<std::string>{"ci1", "ci2"}));
  std::vector<std::string> client_part(handles->referenced.begin() + 4, handles->referenced.end());
  std::sort(client_part.begin(), client_part.end());
  EXPECT_EQ(client_part, (std::vector<std::string>{"cc1", "cc2"}));
  std::vector<std::string> unfinished = handles->unfinished;
  std::sort(unfinished.begin(), unfinished.end());
  EXPECT_EQ(unfinished, (std::vector<std::string>{"aa", "zz"}));
}

TEST(Plan, OlderClientTableAndMissingTables) {
  TempDir tmp;
  {
    // A plain database standing for an old profile: no client_id column, no
    // adoption table, no IMAP or pending tables.
    Connection c = testing::raw(tmp / "orvel.sqlite");
    run(c, R"sql(
CREATE TABLE accounts(id TEXT PRIMARY KEY,name TEXT NOT NULL);
CREATE TABLE google_accounts(a TEXT PRIMARY KEY,config_path TEXT NOT NULL,api_base TEXT,credential TEXT NOT NULL,needs_auth INTEGER NOT NULL DEFAULT 0);
CREATE TABLE google_clients(id TEXT PRIMARY KEY,name TEXT NOT NULL,project TEXT NOT NULL,credential TEXT NOT NULL);
INSERT INTO accounts VALUES('g1','One');
INSERT INTO google_accounts VALUES('g1','builtin:google',NULL,'cg1',0);
INSERT INTO google_clients VALUES('c1','alpha','p1','cc1');
PRAGMA user_version=24;
)sql");
  }
  const Plan p = plan_of(tmp.path());
  EXPECT_EQ(p.schema, (SchemaInfo{24, std::nullopt}));
  EXPECT_EQ(p.google, (std::vector<PlanGoogle>{{"g1", "One", "builtin:google", "cg1", std::nullopt,
                                                false, std::nullopt}}));
  EXPECT_EQ(p.clients, (std::vector<PlanClient>{{"c1", "alpha", "p1", std::nullopt, "cc1"}}));
  EXPECT_TRUE(p.imap.empty());
  EXPECT_TRUE(p.unfinished.empty());
  EXPECT_FALSE(p.test_profile);
  // The old tables lack the columns of the fresh ones.
  bool client_id = false;
  for (const auto& [table, column] : p.columns_added) {
    if (table == "google_clients" && column == "client_id") client_id = true;
  }
  EXPECT_TRUE(client_id);

  auto handles = credential_handles(tmp.path());
  ASSERT_TRUE(handles) << handles.error().message();
  EXPECT_EQ(handles->referenced, (std::vector<std::string>{"cg1", "cc1"}));
  EXPECT_TRUE(handles->unfinished.empty());
}

TEST(Plan, FailuresAreStoreErrors) {
  TempDir tmp;
  write(tmp / "orvel.sqlite", std::string(4096, 'x'));
  const auto folders = plan_folders();
  auto p = plan(tmp.path());
  ASSERT_FALSE(p);
  EXPECT_TRUE(std::holds_alternative<Error::Sql>(p.error().v)) << p.error().message();
  EXPECT_EQ(plan_folders(), folders);
  // The table questions count a failure as absence, so no table is read.
  auto handles = credential_handles(tmp.path());
  ASSERT_TRUE(handles) << handles.error().message();
  EXPECT_EQ(*handles, Handles{});
  TempDir empty;
  EXPECT_FALSE(credential_handles(empty.path()));
}

TEST(Plan, TakenWhileAnotherStoreOwnsTheProfile) {
  TempDir tmp;
  Store owner = full_profile(tmp.path());
  ASSERT_TRUE(owner.holds_lock());
  const Plan p = plan_of(tmp.path());
  EXPECT_TRUE(p.tables_added.empty());
  EXPECT_TRUE(p.schema.has_value());
}

// ---- the last-opened note ----

TEST(LastOpened, NoteLineAndRecordedPath) {
  struct Case {
    std::string name;
    std::string folder;
    std::string encoded;  // how the folder's name stands in the note
  };
  const std::vector<Case> cases = {
      {"plain", "profile", "profile"},
      {"space and percent", "my prof%20ile", "my%20prof%2520ile"},
      {"percent only", "100%", "100%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = tmp / c.folder;
    fs::create_directory(folder);
    auto r = note_opened(folder, "orvelctl 2.1 (build x) /usr/bin/orvelctl");
    ASSERT_TRUE(r) << r.error().message();
    const std::string note = read(folder / "last-opened");
    const std::string canonical_parent = fs::canonical(tmp.path()).string();
    const std::string prefix = "orvelctl 2.1 (build x) /usr/bin/orvelctl schema=25 at_ms=";
    ASSERT_TRUE(note.starts_with(prefix)) << note;
    const std::string tail = " path=" + canonical_parent + "/" + c.encoded + "\n";
    ASSERT_TRUE(note.ends_with(tail)) << note;
    const std::string ms = note.substr(prefix.size(), note.size() - prefix.size() - tail.size());
    EXPECT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
    EXPECT_GT(std::stoll(ms), 1600000000000);
    EXPECT_FALSE(fs::exists(folder / "last-opened.tmp"));
    EXPECT_EQ(recorded_path(folder), fs::canonical(folder));
  }
}

TEST(LastOpened, ReplacedNotAppended) {
  TempDir tmp;
  ASSERT_TRUE(note_opened(tmp.path(), "first"));
  ASSERT_TRUE(note_opened(tmp.path(), "second"));
  const std::string note = read(tmp / "last-opened");
  EXPECT_TRUE(note.starts_with("second schema=25 ")) << note;
  EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1);
}

TEST(LastOpened, WriteFailureIsReturned) {
  TempDir tmp;
  auto r = note_opened(tmp / "missing", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOENT);
}

TEST(LastOpened, RecordedPathPieces) {
  struct Case {
    std::string name;
    std::optional<std::string> note;
    std::optional<fs::path> want;
  };
  const std::vector<Case> cases = {
      {"no note", std::nullopt, std::nullopt},
      {"no path piece", "build schema=25 at_ms=1\n", std::nullopt},
      {"first path piece wins", "b path=/one path=/two\n", fs::path("/one")},
      {"piece must begin with it", "b xpath=/x path=/y", fs::path("/y")},
      {"empty path", "b path=\n", fs::path("")},
      {"split at any white space", "b\tpath=/a%20b\u00a0rest", fs::path("/a b")},
      {"decoded in order", "path=/a%2520b", fs::path("/a%20b")},
      {"not UTF-8", "b \xff path=/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.note) write(tmp / "last-opened", *c.note);
    EXPECT_EQ(recorded_path(tmp.path()), c.want);
  }
}

// ---- copies and test profiles ----

TEST(CopyOf, MovedFoldersAreCopies) {
  struct Case {
    std::string name;
    bool fixture;
    bool moved;
    bool through_link;
    bool drop_database;
    bool copy;
  };
  const std::vector<Case> cases = {
      {"same folder", false, false, false, false, false},
      {"same folder through a link", false, false, true, false, false},
      {"moved", false, true, false, false, true},
      {"moved test profile", true, true, false, false, false},
      {"moved without a database", false, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path original = tmp / "original";
    make_profile(original, c.fixture);
    ASSERT_TRUE(note_opened(original, "build"));
    const fs::path recorded = fs::canonical(original);
    fs::path asked = original;
    if (c.moved) {
      asked = tmp / "moved";
      fs::rename(original, asked);
    }
    if (c.through_link) {
      fs::create_directory_symlink(original, tmp / "link");
      asked = tmp / "link";
    }
    if (c.drop_database) fs::remove(asked / "orvel.sqlite");
    auto got = copy_of(asked);
    if (c.copy) {
      EXPECT_EQ(got, recorded);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(CopyOf, TrailingSeparatorOrDotIsTheSameFolder) {
  TempDir tmp;
  const fs::path folder = tmp / "p";
  make_profile(folder);
  const std::string canonical = fs::canonical(folder).string();
  for (const std::string& recorded : {canonical + "/", canonical + "/.", canonical + "//"}) {
    SCOPED_TRACE(recorded);
    write(folder / "last-opened", "b path=" + recorded + "\n");
    EXPECT_EQ(copy_of(folder), std::nullopt);
  }
  EXPECT_EQ(copy_of(tmp / "missing"), std::nullopt);
}

TEST(TestProfile, FixtureFlag) {
  struct Case {
    std::string name;
    std::string setup;  // run on a plain database; empty: a created profile
    bool fixture;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ordinary profile", "", false, false},
      {"fixture profile", "", true, true},
      {"no profile table", "CREATE TABLE t(x);", false, false},
      {"empty profile table", "CREATE TABLE profile(fixture INTEGER);", false, false},
      {"other value", "CREATE TABLE profile(fixture INTEGER);INSERT INTO profile VALUES(7);", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.setup.empty()) {
      make_profile(tmp.path(), c.fixture);
    } else {
      Connection raw = testing::raw(tmp / "orvel.sqlite");
      run(raw, c.setup);
    }
    auto got = is_test_profile(tmp.path());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  TempDir empty;
  EXPECT_FALSE(is_test_profile(empty.path()));
}

}  // namespace inventory_test
}  // namespace orvel_store::plan
