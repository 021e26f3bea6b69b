// Creating a profile database, stamping its version, and the every-open
// sequence in which each store feature creates or migrates its tables.

#include <string>

#include "orvel_platform/platform.hpp"
#include "orvel_store/file_swap.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE demo(singleton INTEGER PRIMARY KEY CHECK(singleton=1),seed INTEGER NOT NULL,epoch_ms INTEGER NOT NULL,offset_s INTEGER NOT NULL,scale INTEGER NOT NULL);
CREATE TABLE accounts(id TEXT PRIMARY KEY,name TEXT NOT NULL,kind TEXT NOT NULL,identity_name TEXT NOT NULL,endpoint TEXT,hue REAL NOT NULL,filing TEXT NOT NULL,archivable INTEGER NOT NULL);
CREATE TABLE collections(a TEXT REFERENCES accounts,id TEXT,name TEXT NOT NULL,role TEXT NOT NULL,PRIMARY KEY(a,id));
CREATE INDEX by_role ON collections(a,role);
CREATE TABLE conversations(a TEXT REFERENCES accounts,id TEXT,title TEXT NOT NULL,last_ms INTEGER NOT NULL,category TEXT NOT NULL,team INTEGER NOT NULL,PRIMARY KEY(a,id));
CREATE INDEX by_date ON conversations(last_ms DESC,a,id);
CREATE TABLE entries(row_id INTEGER PRIMARY KEY,a TEXT NOT NULL,id TEXT NOT NULL,conversation TEXT NOT NULL,author TEXT NOT NULL,endpoint TEXT,date_ms INTEGER NOT NULL,preview TEXT NOT NULL,unread INTEGER NOT NULL,starred INTEGER NOT NULL,quote_by TEXT,quote_text TEXT,size_estimate INTEGER,UNIQUE(a,id),FOREIGN KEY(a,conversation) REFERENCES conversations(a,id) ON DELETE CASCADE);
CREATE INDEX in_thread ON entries(a,conversation,date_ms,id);
CREATE TABLE recipients(a TEXT,entry TEXT,role TEXT,ordinal INTEGER,name TEXT NOT NULL,endpoint TEXT,PRIMARY KEY(a,entry,role,ordinal),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE);
CREATE TABLE invites(a TEXT,entry TEXT,title TEXT,start_ms INTEGER,end_ms INTEGER,location TEXT,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE);
CREATE TABLE parts(a TEXT,entry TEXT,id TEXT,mime TEXT NOT NULL,filename TEXT,size INTEGER NOT NULL,downloadable INTEGER NOT NULL,original BLOB,readable TEXT,PRIMARY KEY(a,entry,id),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE);
CREATE TABLE memberships(a TEXT,entry TEXT,box TEXT,PRIMARY KEY(a,entry,box),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE,FOREIGN KEY(a,box) REFERENCES collections);
CREATE INDEX in_scope ON memberships(box,a,entry);
CREATE TABLE checkpoints(a TEXT REFERENCES accounts,stream TEXT,checkpoint TEXT,continuation TEXT,PRIMARY KEY(a,stream));
CREATE TABLE ops(id INTEGER PRIMARY KEY,a TEXT REFERENCES accounts NOT NULL,conversation TEXT NOT NULL,verb TEXT NOT NULL CHECK(verb IN ('archive','restore')),state TEXT NOT NULL CHECK(state IN ('queued','applied','canceled')),inverse_of INTEGER REFERENCES ops,UNIQUE(a,id));
CREATE INDEX pending ON ops(a,state,id);
CREATE UNIQUE INDEX active_inverse ON ops(inverse_of) WHERE state!='canceled';
CREATE TABLE patches(a TEXT,op INTEGER,entry TEXT,box TEXT,prior INTEGER NOT NULL,desired INTEGER NOT NULL,PRIMARY KEY(a,op,entry,box),FOREIGN KEY(a,op) REFERENCES ops(a,id),FOREIGN KEY(a,box) REFERENCES collections);
CREATE VIEW effective AS WITH pending AS (
SELECT p.*,row_number() OVER(PARTITION BY p.a,p.entry,p.box ORDER BY p.op DESC) AS n
FROM patches p JOIN ops o ON o.a=p.a AND o.id=p.op WHERE o.state='queued'
)
SELECT m.a,m.entry,m.box FROM memberships m WHERE NOT EXISTS (
SELECT 1 FROM pending p WHERE (p.a,p.entry,p.box)=(m.a,m.entry,m.box))
UNION ALL SELECT a,entry,box FROM pending WHERE n=1 AND desired=1;
PRAGMA user_version=1;
)sql";

constexpr std::string_view kVersion2 = R"sql(
CREATE TABLE profile(singleton INTEGER PRIMARY KEY CHECK(singleton=1),fixture INTEGER NOT NULL DEFAULT 0);
INSERT INTO profile(singleton) VALUES(1);
CREATE TABLE imap_accounts(a TEXT PRIMARY KEY REFERENCES accounts,host TEXT NOT NULL,port INTEGER NOT NULL,tls TEXT NOT NULL,username TEXT NOT NULL,test_ca TEXT,credential TEXT UNIQUE NOT NULL,fixture_file INTEGER NOT NULL,server_caps TEXT NOT NULL);
CREATE TABLE thread_alias(a TEXT,alias TEXT,cid TEXT,PRIMARY KEY(a,alias),FOREIGN KEY(a,cid) REFERENCES conversations(a,id) ON DELETE CASCADE);
CREATE INDEX alias_group ON thread_alias(a,cid);
PRAGMA user_version=2;
)sql";

// IMAP accounts on Gmail's server file by labels; their IMAP checkpoints are
// dropped so that they sync afresh that way.
constexpr std::string_view kImapLocation = R"sql(
CREATE TABLE imap_location(a TEXT NOT NULL,location TEXT NOT NULL,entry TEXT NOT NULL,folder TEXT NOT NULL,PRIMARY KEY(a,location),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE) WITHOUT ROWID;
CREATE INDEX imap_location_entry ON imap_location(a,entry);
UPDATE accounts SET filing='labels' WHERE id IN (SELECT a FROM imap_accounts WHERE instr(' '||upper(server_caps)||' ', ' X-GM-EXT-1 ')>0);
DELETE FROM checkpoints WHERE a IN (SELECT a FROM imap_accounts WHERE instr(' '||upper(server_caps)||' ', ' X-GM-EXT-1 ')>0);
)sql";

// The core's own groups of the every-open sequence, by step.
constexpr std::string_view kArrival = R"sql(
CREATE TABLE IF NOT EXISTS arrival(seq INTEGER PRIMARY KEY AUTOINCREMENT,a TEXT NOT NULL,entry TEXT NOT NULL,conversation TEXT NOT NULL,at_ms INTEGER NOT NULL,FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS arrival_entry ON arrival(a,entry);
CREATE TABLE IF NOT EXISTS arrival_base(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,since_ms INTEGER NOT NULL);
)sql";

constexpr std::string_view kImageSender = R"sql(
CREATE TABLE IF NOT EXISTS image_sender(sender TEXT PRIMARY KEY,account TEXT,added_ms INTEGER NOT NULL) WITHOUT ROWID;
)sql";

constexpr std::string_view kServerFacts = R"sql(
CREATE TABLE IF NOT EXISTS smtp_size(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,size INTEGER,at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS server_attachment(a TEXT,entry TEXT,PRIMARY KEY(a,entry)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS server_scan(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,done_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS send_blocked(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,since_ms INTEGER NOT NULL,reason TEXT NOT NULL);
)sql";

constexpr std::string_view kLabelUndo = R"sql(
CREATE TABLE IF NOT EXISTS label_undo(id INTEGER PRIMARY KEY,grp INTEGER NOT NULL,a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,kind TEXT NOT NULL,label TEXT NOT NULL,before TEXT,after TEXT,members TEXT NOT NULL DEFAULT '[]',at_ms INTEGER NOT NULL,undone INTEGER NOT NULL DEFAULT 0);
)sql";

constexpr std::string_view kSnoozes = R"sql(
CREATE TABLE IF NOT EXISTS snoozes(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,conversation TEXT NOT NULL,until_ms INTEGER NOT NULL,at_ms INTEGER NOT NULL,label TEXT NOT NULL,state TEXT NOT NULL DEFAULT 'away',returned_ms INTEGER,PRIMARY KEY(a,conversation));
CREATE INDEX IF NOT EXISTS snoozes_due ON snoozes(state,until_ms);
)sql";

constexpr std::string_view kLabelEchoes = R"sql(
CREATE TABLE IF NOT EXISTS label_due(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,entry TEXT NOT NULL,box TEXT NOT NULL,j INTEGER NOT NULL,desired INTEGER NOT NULL,at_ms INTEGER NOT NULL,said INTEGER,PRIMARY KEY(a,entry,box,j)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS label_seen(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,entry TEXT NOT NULL,h INTEGER NOT NULL,at_ms INTEGER NOT NULL,PRIMARY KEY(a,entry)) WITHOUT ROWID;
)sql";

constexpr std::string_view kUnsubscribed = R"sql(
CREATE TABLE IF NOT EXISTS unsubscribed(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,sender TEXT NOT NULL,list TEXT NOT NULL,at_ms INTEGER NOT NULL,how TEXT NOT NULL,PRIMARY KEY(a,sender,list)) WITHOUT ROWID;
)sql";

constexpr std::string_view kSenderChoice = R"sql(
CREATE TABLE IF NOT EXISTS sender_choice(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,sender TEXT NOT NULL,choice TEXT NOT NULL,at_ms INTEGER NOT NULL,PRIMARY KEY(a,sender)) WITHOUT ROWID;
)sql";

constexpr std::string_view kScreener = R"sql(
CREATE TABLE IF NOT EXISTS screener(singleton INTEGER PRIMARY KEY CHECK(singleton=1),since_ms INTEGER NOT NULL,seen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS screened(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,conversation TEXT NOT NULL,sender TEXT NOT NULL,at_ms INTEGER NOT NULL,PRIMARY KEY(a,conversation,sender)) WITHOUT ROWID;
)sql";

// mail_verdict usually exists already by now (made by the mesh tables with
// `important` INTEGER); this declaration only matters where it does not.
constexpr std::string_view kVerdicts = R"sql(
CREATE TABLE IF NOT EXISTS mail_verdict(a TEXT NOT NULL,entry TEXT NOT NULL,important REAL NOT NULL,kind TEXT NOT NULL,confidence REAL NOT NULL,model TEXT NOT NULL,at_ms INTEGER NOT NULL,PRIMARY KEY(a,entry)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS mail_verdict_held(a TEXT NOT NULL,entry TEXT NOT NULL,PRIMARY KEY(a,entry)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS morvane(singleton INTEGER PRIMARY KEY CHECK(singleton=1),active INTEGER NOT NULL DEFAULT 0,address TEXT,model TEXT,models TEXT NOT NULL DEFAULT '',until_ms INTEGER,at_ms INTEGER);
)sql";

constexpr std::string_view kFollowups = R"sql(
CREATE TABLE IF NOT EXISTS followups(id INTEGER PRIMARY KEY,a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,conversation TEXT,draft TEXT,after_ms INTEGER NOT NULL,until_ms INTEGER NOT NULL,at_ms INTEGER NOT NULL,state TEXT NOT NULL DEFAULT 'waiting',returned_ms INTEGER);
CREATE INDEX IF NOT EXISTS followups_due ON followups(state,until_ms);
CREATE INDEX IF NOT EXISTS followups_of ON followups(a,conversation);
)sql";

// The quiet scan's cursor goes down with a deletion that leaves no message
// at or above it: SQLite gives the next message the row id after the
// highest one left, which may lie below the cursor, and that message is new
// all the same. Only deletions at or above the cursor look further.
constexpr std::string_view kQuiet = R"sql(
CREATE TABLE IF NOT EXISTS muted_conversation(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,conversation TEXT NOT NULL,at_ms INTEGER NOT NULL,PRIMARY KEY(a,conversation)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS blocked_sender(address TEXT PRIMARY KEY,name TEXT NOT NULL,at_ms INTEGER NOT NULL,from_a TEXT,from_conversation TEXT) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS quiet_seen(id INTEGER PRIMARY KEY CHECK(id=1),row_id INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS quiet_seen_down AFTER DELETE ON entries WHEN old.row_id>=(SELECT row_id FROM quiet_seen WHERE id=1) BEGIN UPDATE quiet_seen SET row_id=(SELECT coalesce(max(row_id),0) FROM entries) WHERE id=1 AND row_id>(SELECT coalesce(max(row_id),0) FROM entries); END;
)sql";

constexpr std::string_view kFilesByEntry = R"sql(
CREATE INDEX IF NOT EXISTS files_by_entry ON parts(a,entry,id,mime,size,filename) WHERE filename IS NOT NULL;
)sql";

// The flags of each entry by its id, for the read of what an account holds
// when its sync starts.
constexpr std::string_view kEntryFlags = R"sql(
CREATE INDEX IF NOT EXISTS entry_flags ON entries(a,id,unread,starred);
)sql";

// The messages by date, newest first, with their conversations: a search
// by date reads only the messages of its range, in the order of its answer.
constexpr std::string_view kEntryDates = R"sql(
CREATE INDEX IF NOT EXISTS entry_dates ON entries(date_ms DESC,a,conversation);
)sql";

constexpr std::string_view kProfileRepair = R"sql(
CREATE TABLE IF NOT EXISTS profile_repair(at_ms INTEGER PRIMARY KEY,report TEXT NOT NULL,seen INTEGER NOT NULL DEFAULT 0)
)sql";

}  // namespace

namespace detail {
std::string_view version1_batch() { return kVersion1; }
std::string_view version2_batch() { return kVersion2; }
}  // namespace detail

Result<void> stamp(Connection& conn) {
  ORVEL_TRY_ASSIGN(auto version, conn.user_version());
  const std::int32_t v = version;
  if (v >= kSchemaVersion) return {};  // a newer build's schema is never stamped down
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  if (v != 24) {
    ORVEL_TRY(conn.batch(kImapLocation));
  }
  const std::string compat =
      "CREATE TABLE IF NOT EXISTS schema_compat(min_reader INTEGER NOT NULL);"
      "DELETE FROM schema_compat;"
      "INSERT INTO schema_compat VALUES(" + std::to_string(kMinReader) + ");"
      "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
  ORVEL_TRY(conn.batch(compat));
  return tx.commit();
}

Result<Store> Store::create(const fs::path& dir, std::optional<Demo> demo, bool fixture) {
  if (demo && (demo->scale < 1 || demo->scale > 20))
    return Err(Error(Error::Invalid{"scale must be in 1..=20"}));
  // A profile whose database an interrupted repair left under another name
  // is not new.
  if (file_swap::interrupted(dir))
    return Err(Error(Error::Invalid{"profile database missing beside a repair's files"}));
  auto folder = private_folder(dir);
  if (!folder) {
    const std::error_code ec = folder.error();
    return Err(Error::io(ec.value(), ec.message()));
  }
  ORVEL_TRY_ASSIGN(auto lock, owner(dir));

  const fs::path path = orvel_platform::long_path(dir / "orvel.sqlite");
  ORVEL_TRY(private_file(path, true));
  ORVEL_TRY_ASSIGN(auto opened,
                   Connection::open(path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                       SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  Connection conn = std::move(opened);

  ORVEL_TRY_ASSIGN(auto version, conn.user_version());
  if (version != 0) return Err(Error(Error::Invalid{"profile already initialized"}));

  // The log mode is kept in the file itself; later opens leave it alone.
  ORVEL_TRY(conn.batch("PRAGMA foreign_keys=ON;PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL"));

  {
    // Versions 1 and 2 commit together, so no reader ever sees version 1.
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
    ORVEL_TRY(conn.batch(kVersion1));
    ORVEL_TRY(conn.batch(kVersion2));
    ORVEL_TRY(conn.execute("UPDATE profile SET fixture=?1", fixture ? 1 : 0));
    if (demo) {
      ORVEL_TRY(conn.execute("INSERT INTO demo VALUES(1,?1,?2,?3,?4)", demo->seed, demo->epoch_ms,
                             demo->offset_s, demo->scale));
    }
    ORVEL_TRY(tx.commit());
  }

  Store store(std::move(conn), std::move(lock), true);
  store.folder_open_ = !*folder;
  ORVEL_TRY(store.every_open());
  ORVEL_TRY(stamp(store.conn_));
  store.facts_ = projection::facts_at_open(store.conn_);
  return store;
}

Result<void> Store::every_open() {
  // A statement that writes several rows (a batched insert, one that fires
  // triggers or cascades) keeps the old image of every page it changes, to
  // undo itself alone on a failure. Past 64 KiB SQLite moves those images to
  // a file of their own, a few hundred pages for each page of new mail,
  // written and thrown away at every commit; in memory they stay a copy.
  // The writer's temporary tables and sorts are in memory with them.
  ORVEL_TRY(conn_.batch("PRAGMA temp_store=MEMORY"));
  // Fixed order: later steps rely on what earlier ones made (the mesh's
  // mail_verdict wins over the core's; init_autopilot reads arrival).
  using Step = Result<void> (schema::Steps::*)();
  auto steps = schema_steps();
  auto core = [this](std::string_view sql) { return conn_.batch(sql); };
  const Step init_first[] = {&schema::Steps::init_people, &schema::Steps::init_body};
  for (Step s : init_first) {
    ORVEL_TRY((steps.*s)());
  }
  for (auto sql : {kArrival, kImageSender, kServerFacts, kLabelUndo}) {
    ORVEL_TRY(core(sql));
  }
  const Step init_middle[] = {&schema::Steps::init_markup, &schema::Steps::init_draft_remote,
                              &schema::Steps::init_google_clients,
                              &schema::Steps::init_ms_registrations};
  for (Step s : init_middle) {
    ORVEL_TRY((steps.*s)());
  }
  ORVEL_TRY(core(kSnoozes));
  ORVEL_TRY(steps.init_problems());
  ORVEL_TRY(core(kLabelEchoes));
  const Step init_late[] = {&schema::Steps::init_mesh_store, &schema::Steps::init_identity_facts,
                            &schema::Steps::init_profile_id, &schema::Steps::init_oauth};
  for (Step s : init_late) {
    ORVEL_TRY((steps.*s)());
  }
  for (auto sql : {kUnsubscribed, kSenderChoice, kScreener, kVerdicts, kFollowups, kQuiet}) {
    ORVEL_TRY(core(sql));
  }
  ORVEL_TRY(steps.init_autopilot());
  ORVEL_TRY(core(kFilesByEntry));
  ORVEL_TRY(core(kEntryFlags));
  ORVEL_TRY(core(kEntryDates));
  return core(kProfileRepair);
}

}  // namespace orvel_store
