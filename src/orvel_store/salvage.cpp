// The repair of a damaged profile database: REINDEX in place when that is
// enough, otherwise a rebuild into orvel.sqlite.rebuild that copies what can
// still be read, resets derived data, drops orphans and swaps the files,
// keeping the newest damaged files aside.

#include "orvel_store/salvage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "orvel_core/unicode.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_store/file_swap.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::salvage {

namespace fs = std::filesystem;

namespace {

fs::path in_dir(const fs::path& dir, std::string_view name) {
  return orvel_platform::long_path(dir / std::string(name));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Every connection of a repair waits for a file held by a reader for a moment,
// as the store's own connections do, rather than take "busy" for damage.
Result<Connection> open_waiting(const fs::path& file, int flags) {
  ORVEL_TRY_ASSIGN(auto conn, Connection::open(file.native(), flags | SQLITE_OPEN_NOMUTEX));
  if (int rc = sqlite3_busy_timeout(conn.get(), 2000); rc != SQLITE_OK)
    return Err(conn.failure(rc));
  return conn;
}

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool exists(Connection& conn, std::string_view name) {
  auto r = conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name=?1)", name);
  return r && *r;
}

std::uint64_t count_or_zero(Connection& conn, std::string_view table) {
  auto st = conn.prepare_once("SELECT count(*) FROM " + quote(table));
  if (!st) return 0;
  auto has = st->step();
  if (!has || !*has) return 0;
  auto n = st->column<std::int64_t>(0);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

bool names(const Repair& report, std::string_view table) {
  for (const auto& t : report.tables) {
    if (std::get<0>(t) == table) return true;
  }
  return false;
}

// The old file as text for ATTACH; bytes that are not UTF-8 become U+FFFD.
std::string utf8_path(const fs::path& p) {
  namespace u = orvel_core::unicode;
  const std::string& s = p.native();
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const u::Decoded d = u::decode(s, i);
    if (d.c == u::kReplacement) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, d.len);
    }
    i += d.len;
  }
  return out;
}

// Phase A: every table reads through and REINDEX leaves a sound file.
bool fixed_in_place(Connection& conn) {
  auto list = tables(conn);
  if (!list) return false;
  for (const auto& [name, sql] : *list) {
    if (!scan(conn, name)) return false;
  }
  if (!conn.batch("REINDEX")) return false;
  return quick_ok(conn);
}

struct SchemaRow {
  std::string type, name, sql;
};

struct OldSchema {
  std::int32_t version = 0;
  std::vector<SchemaRow> rows;
  std::vector<std::string> tables;
  std::vector<std::string> damaged;
};

Result<OldSchema> read_old(const fs::path& db) {
  ORVEL_TRY_ASSIGN(auto conn, open_waiting(db, SQLITE_OPEN_READONLY));
  OldSchema old;
  if (auto v = conn.user_version()) old.version = *v;
  {
    ORVEL_TRY_ASSIGN(
        auto st,
        conn.prepare_once(
            "SELECT type,name,sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE "
            "'sqlite_%' ORDER BY rowid"));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::string, std::string>()));
      auto& [type, name, sql] = row;
      old.rows.push_back({std::move(type), std::move(name), std::move(sql)});
    }
  }
  ORVEL_TRY_ASSIGN(auto list, tables(conn));
  for (auto& [name, sql] : list) old.tables.push_back(std::move(name));
  old.damaged = damaged_tables(conn);
  return old;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The damaged file's schema text is not trusted: each row runs as exactly one
// statement that creates the row's own object in main, checked through the
// authorizer while it is prepared, and no statement of it may attach or
// detach a file or make a temporary object.
struct SchemaGuard {
  bool preparing = false;
  // (action, object name, its table or module, schema name) of each CREATE
  // seen while preparing.
  std::vector<std::tuple<int, std::string, std::string, std::string>> creates;

  static int check(void* self, int action, const char* a, const char* b, const char* schema,
                   const char*) {
    auto& g = *static_cast<SchemaGuard*>(self);
    switch (action) {
      case SQLITE_ATTACH:
      case SQLITE_DETACH:
      case SQLITE_CREATE_TEMP_TABLE:
      case SQLITE_CREATE_TEMP_INDEX:
      case SQLITE_CREATE_TEMP_TRIGGER:
      case SQLITE_CREATE_TEMP_VIEW:
        return SQLITE_DENY;
      case SQLITE_CREATE_TABLE:
      case SQLITE_CREATE_VTABLE:
      case SQLITE_CREATE_INDEX:
      case SQLITE_CREATE_TRIGGER:
      case SQLITE_CREATE_VIEW:
        if (g.preparing)
          g.creates.emplace_back(action, a ? a : "", b ? b : "", schema ? schema : "");
        return SQLITE_OK;
      default:
        return SQLITE_OK;
    }
  }
};

// Whether `action` creates an object of the schema row type `type`.
bool creates_kind(int action, std::string_view type) {
  if (type == "table") return action == SQLITE_CREATE_TABLE || action == SQLITE_CREATE_VTABLE;
  if (type == "index") return action == SQLITE_CREATE_INDEX;
  if (type == "trigger") return action == SQLITE_CREATE_TRIGGER;
  if (type == "view") return action == SQLITE_CREATE_VIEW;
  return false;
}

// Makes the object of one schema row in main. False when its text is refused:
// not one statement, not a CREATE of the row's kind and name in main, or one
// SQLite will not prepare here (the object is then left out).
Result<bool> create_object(Connection& conn, const SchemaRow& row) {
  SchemaGuard guard;
  sqlite3* db = conn.get();
  sqlite3_set_authorizer(db, &SchemaGuard::check, &guard);
  struct Unset {
    sqlite3* db;
    ~Unset() { sqlite3_set_authorizer(db, nullptr, nullptr); }
  } unset{db};

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  guard.preparing = true;
  const int rc =
      sqlite3_prepare_v2(db, row.sql.data(), static_cast<int>(row.sql.size()), &raw, &tail);
  guard.preparing = false;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
  if (rc == SQLITE_NOMEM) return Err(Error::sql(db, rc));
  if (rc != SQLITE_OK || !st) return false;
  const std::string_view rest(tail,
                              static_cast<std::size_t>(row.sql.data() + row.sql.size() - tail));
  if (!std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isspace(c); }))
    return false;
  // One object of the row's kind and name, and for a table what SQLite adds
  // itself: the indexes of its keys and, for AUTOINCREMENT, sqlite_sequence.
  std::size_t own = 0;
  for (const auto& [action, name, of, schema] : guard.creates) {
    if (schema != "main") return false;
    if (creates_kind(action, row.type) && name == row.name) {
      ++own;
    } else if (row.type != "table" ||
               !((action == SQLITE_CREATE_TABLE && name == "sqlite_sequence") ||
                 (action == SQLITE_CREATE_INDEX && of == row.name &&
                  name.starts_with("sqlite_autoindex_")))) {
      return false;
    }
  }
  if (own != 1) return false;
  for (;;) {
    const int step = sqlite3_step(st.get());
    if (step == SQLITE_DONE) return true;
    if (step != SQLITE_ROW) return Err(Error::sql(db, step));
  }
}

// The triggers this build makes, by name, with their statements as SQLite
// keeps them: those of a new profile set up as the engine's start sets it up,
// made once per process in a folder of its own. A damaged file's trigger is
// made again only when it is one of these, word for word: its own text could
// do anything the moment a rebuilt profile is written.
Result<std::map<std::string, std::string>> known_triggers() {
  static std::mutex mutex;
  static std::optional<std::map<std::string, std::string>> known;
  const std::lock_guard hold(mutex);
  if (known) return *known;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return Err(Error::io(ec.value(), ec.message()));
  std::string pattern = (base / "orvel-schema-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return Err(Error::io(errno));
  struct Remove {
    fs::path folder;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } remove{pattern};
  std::map<std::string, std::string> out;
  {
    ORVEL_TRY_ASSIGN(auto store, Store::create(remove.folder, std::nullopt, false));
    for (auto step : {&schema::Steps::init_credentials, &schema::Steps::init_google,
                      &schema::Steps::init_outbox, &schema::Steps::init_submissions,
                      &schema::Steps::init_attachments, &schema::Steps::init_search,
                      &schema::Steps::init_local_journal}) {
      ORVEL_TRY((store.schema_steps().*step)());
    }
    ORVEL_TRY(store.enable_projection(0));
    ORVEL_TRY_ASSIGN(auto st, store.connection().prepare_once(
                                  "SELECT name,sql FROM sqlite_master WHERE type='trigger'"));
    ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::string>()));
    for (auto& [name, sql] : rows) out.emplace(std::move(name), std::move(sql));
  }
  known = out;
  return out;
}

Result<Repair> rebuild(const fs::path& dir, std::int64_t at_ms) {
  const fs::path db = in_dir(dir, "orvel.sqlite");
  const fs::path fresh = in_dir(dir, "orvel.sqlite.rebuild");
  for (auto leftover :
       {"orvel.sqlite.rebuild", "orvel.sqlite.rebuild-wal", "orvel.sqlite.rebuild-journal"})
    remove_quietly(in_dir(dir, leftover));
  Repair report{at_ms, "rebuilt", {}, std::nullopt, false, false};

  ORVEL_TRY_ASSIGN(const auto known, known_triggers());
  ORVEL_TRY_ASSIGN(auto old, read_old(db));

  // The rebuilt file becomes the profile's database: private from the start.
  ORVEL_TRY(private_file(fresh, true));
  ORVEL_TRY_ASSIGN(auto opened, open_waiting(fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  Connection conn = std::move(opened);
  // No statement, the damaged file's own included, may write the schema or
  // the file behind SQLite's back.
  if (int rc =
          sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
      rc != SQLITE_OK)
    return Err(conn.failure(rc));
  ORVEL_TRY(
      conn.batch("PRAGMA foreign_keys=OFF; PRAGMA journal_mode=MEMORY; PRAGMA "
                 "synchronous=OFF"));

  // Tables whose schema text was refused: not made, so not copied.
  std::vector<std::string> refused;
  for (const auto& row : old.rows) {
    if (row.type != "table") continue;
    // Shadow tables are made by their virtual tables.
    if (!row.sql.starts_with("CREATE VIRTUAL") && !contains(old.tables, row.name)) continue;
    ORVEL_TRY_ASSIGN(const bool made, create_object(conn, row));
    if (!made) refused.push_back(row.name);
  }

  {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare_once("ATTACH DATABASE ?1 AS d"));
    ORVEL_TRY(st.bind(1, utf8_path(db)));
    ORVEL_TRY(st.run());
  }

  std::vector<std::string> clearing;
  for (const auto& name : old.tables) {
    const bool made = !contains(refused, name);
    Copied c{0, false};
    // A failure here is the new file's: the rebuild ends and the old file stays.
    if (made) {
      ORVEL_TRY_ASSIGN(c, copy(conn, name));
    }
    if (c.complete && !contains(old.damaged, name)) continue;
    const auto kind = table_kind(name);
    report.tables.emplace_back(name, std::string(kind_word(kind)), c.rows);
    if (!kind || *kind == TableKind::Precious) {
      report.precious_lost = true;
    } else if (*kind == TableKind::Mail) {
      report.resync = true;
    } else if (*kind == TableKind::Derived && made) {
      clearing.push_back(name);
    }
  }

  ORVEL_TRY(conn.batch("DETACH DATABASE d"));
  for (const auto& name : clearing) {
    ORVEL_TRY(conn.batch("DELETE FROM " + quote(name)));
  }
  for (const auto& row : old.rows) {
    if (row.type != "index" && row.type != "view") continue;
    // A refused index or view is left out; the tables keep their rows.
    ORVEL_TRY(create_object(conn, row));
  }

  for (const auto& name : old.damaged) {
    if (contains(old.tables, name) || names(report, name)) continue;
    report.tables.emplace_back(name, std::string(kind_word(table_kind(name))), 0);
  }

  if (names(report, "parts") && exists(conn, "entries")) {
    ORVEL_TRY(conn.batch(
        "DELETE FROM entries WHERE NOT EXISTS(SELECT 1 FROM parts p WHERE p.a=entries.a AND "
        "p.entry=entries.id)"));
    report.resync = true;
  }

  if (exists(conn, "accounts")) {
    std::int64_t removed = 0;
    const std::pair<std::string_view, std::string_view> providers[] = {
        {"google_accounts",
         "DELETE FROM accounts WHERE kind='google' AND id NOT IN (SELECT a FROM google_accounts)"},
        {"imap_accounts",
         "DELETE FROM accounts WHERE kind='imap' AND id NOT IN (SELECT a FROM imap_accounts)"},
    };
    for (const auto& [table, sql] : providers) {
      if (!exists(conn, table)) continue;
      ORVEL_TRY_ASSIGN(auto n, conn.execute(sql));
      removed += n;
    }
    if (removed > 0) {
      report.precious_lost = true;
      if (!names(report, "accounts"))
        report.tables.emplace_back("accounts", "precious", count_or_zero(conn, "accounts"));
    }
  }

  ORVEL_TRY_ASSIGN(auto parents, drop_orphans(conn));
  for (const auto& parent : parents) {
    const auto kind = table_kind(parent);
    if (!kind || *kind == TableKind::Precious) {
      report.precious_lost = true;
    } else if (*kind == TableKind::Mail) {
      report.resync = true;
    }
    if (!names(report, parent))
      report.tables.emplace_back(parent, std::string(kind_word(kind)), count_or_zero(conn, parent));
  }

  if (report.resync && exists(conn, "checkpoints")) {
    ORVEL_TRY(conn.batch("DELETE FROM checkpoints"));
  }
  // Derived data is reset so that its owners rebuild it, now that every row
  // the rebuild removes is gone. The body bytes' count is made again from
  // the parts at the next open.
  const std::pair<std::vector<std::string_view>, std::string> resets[] = {
      {{"search_index"}, "DELETE FROM search_index"},
      {{"people_version"}, "DELETE FROM people_version"},
      {{"projection_schema"}, "UPDATE projection_schema SET v=1"},
      {{"scope_slot"}, "DELETE FROM " + quote("scope_slot")},
      {{"scope_tally"}, "DELETE FROM " + quote("scope_tally")},
      {{"slot_change"}, "DELETE FROM " + quote("slot_change")},
      // The slots are made again, and the conversations' keys follow the
      // messages the rebuild kept.
      {{"slot_thread", "entry_thread", "thread_key"},
       "DELETE FROM slot_thread; DELETE FROM entry_thread; INSERT OR IGNORE INTO thread_key(a,id) "
       "SELECT a,conversation FROM entries; INSERT INTO entry_thread SELECT e.row_id,k.n FROM "
       "entries e CROSS JOIN thread_key k ON (k.a,k.id)=(e.a,e.conversation);"},
      {{"body_cache_bytes"}, "DELETE FROM body_cache_bytes"},
      {{"entry_tally", "mail_signals"},
       "DELETE FROM entry_tally; INSERT INTO entry_tally SELECT a,count(*),(SELECT count(*) FROM "
       "mail_signals s WHERE s.a=e.a) FROM entries e GROUP BY a;"},
  };
  for (const auto& [needs, sql] : resets) {
    if (!std::all_of(needs.begin(), needs.end(), [&](auto n) { return exists(conn, n); })) continue;
    ORVEL_TRY(conn.batch(sql));
  }

  // Triggers come last, so that none runs while the rebuild itself writes.
  for (const auto& row : old.rows) {
    if (row.type != "trigger") continue;
    const auto own = known.find(row.name);
    if (own == known.end() || own->second != row.sql) continue;
    ORVEL_TRY(create_object(conn, row));
  }

  ORVEL_TRY(conn.batch("PRAGMA user_version=" + std::to_string(old.version) +
                       "; PRAGMA synchronous=FULL; PRAGMA journal_mode=WAL"));
  if (!quick_ok(conn)) return Err(Error(Error::Invalid{"profileUnrepairable"}));
  ORVEL_TRY(conn.batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  conn = Connection();

  const std::string kept = "orvel.sqlite.damaged-" + std::to_string(at_ms);
  ORVEL_TRY(file_swap::replace(dir, fresh, kept));
  for (auto leftover : {"orvel.sqlite.rebuild-wal", "orvel.sqlite.rebuild-shm", "check-on-open"})
    remove_quietly(in_dir(dir, leftover));
  report.kept = kept;
  return report;
}

// A failed rebuild leaves nothing half-made behind. While orvel.sqlite is
// missing the rebuilt file may be the only copy of the data, so it stays.
void remove_partial(const fs::path& dir) {
  struct stat st {};
  if (::lstat(in_dir(dir, "orvel.sqlite").c_str(), &st) != 0) return;
  for (auto leftover : {"orvel.sqlite.rebuild", "orvel.sqlite.rebuild-wal",
                        "orvel.sqlite.rebuild-journal", "orvel.sqlite.rebuild-shm"})
    remove_quietly(in_dir(dir, leftover));
}

}  // namespace

Result<Repair> repair(const fs::path& dir) {
  const std::int64_t at_ms = now_ms();
  const fs::path db = in_dir(dir, "orvel.sqlite");
  {
    ORVEL_TRY_ASSIGN(auto conn, open_waiting(db, SQLITE_OPEN_READWRITE));
    if (fixed_in_place(conn)) {
      conn = Connection();
      remove_quietly(in_dir(dir, "check-on-open"));
      return Repair{at_ms, "indexes", {}, std::nullopt, false, false};
    }
  }
  auto rebuilt = rebuild(dir, at_ms);
  // The damaged files set aside stay for good; a half-made rebuild goes.
  if (!rebuilt) remove_partial(dir);
  return rebuilt;
}

}  // namespace orvel_store::salvage
