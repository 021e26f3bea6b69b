// Health checks of a profile database and the markers that carry checks and
// repairs across runs.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "orvel_core/unicode.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::salvage {

namespace fs = std::filesystem;

namespace {

fs::path in_dir(const fs::path& dir, std::string_view name) {
  return orvel_platform::long_path(dir / name);
}

Result<Connection> open_read_only(const fs::path& dir) {
  return Connection::open(in_dir(dir, "orvel.sqlite").native(),
                          SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

bool is_damage(const Error& e) {
  const auto* sql = std::get_if<Error::Sql>(&e.v);
  return sql && (sql->value.primary() == SQLITE_CORRUPT || sql->value.primary() == SQLITE_NOTADB);
}


// Column 0 of every row of `sql` with `arg` bound to ?1, as text.
Result<std::vector<std::string>> texts_bound(Connection& conn, const std::string& sql,
                                             std::string_view arg) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare_once(sql));
  ORVEL_TRY(st.bind(1, arg));
  std::vector<std::string> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return out;
    ORVEL_TRY_ASSIGN(auto t, st.column<std::string>(0));
    out.push_back(std::move(t));
  }
}

}  // namespace

std::string quote(std::string_view name) {
  return quote_ident(name);
}

bool quick_ok(Connection& conn) {
  auto st = conn.prepare_once("PRAGMA quick_check(1)");
  if (!st) return false;
  auto has = st->step();
  if (!has || !*has) return false;
  auto t = st->column<std::string>(0);
  return t && *t == "ok";
}

bool whole_ok(const fs::path& dir) {
  auto conn = open_read_only(dir);
  // Only a database that opens and then fails is reported here.
  if (!conn) return true;
  return quick_ok(*conn);
}

Result<bool> check_table(const fs::path& dir, std::string_view table) {
  ORVEL_TRY_ASSIGN(auto conn, open_read_only(dir));
  auto st = conn.prepare_once("PRAGMA quick_check(" + quote(table) + ")");
  if (!st) {
    if (is_damage(st.error())) return false;
    return Err(std::move(st).error());
  }
  auto has = st->step();
  if (!has) {
    if (is_damage(has.error())) return false;
    return Err(std::move(has).error());
  }
  if (!*has) return Err(no_row_error());
  ORVEL_TRY_ASSIGN(auto t, st->column<std::string>(0));
  return t == "ok";
}

Result<std::vector<std::pair<std::string, std::string>>> tables(Connection& conn) {
  // A shadow table is one that a virtual table's module names as its own
  // (FTS5: _data, _idx, _content, _docsize, _config); SQLite tells them
  // apart. A table that merely starts with a virtual table's name, such as
  // an index's external content, is an ordinary table.
  ORVEL_TRY_ASSIGN(
      auto st,
      conn.prepare_once(
          "SELECT name,sql FROM sqlite_master WHERE type='table' AND sql IS NOT NULL AND name NOT "
          "LIKE 'sqlite_%' AND sql NOT LIKE 'CREATE VIRTUAL%' AND name NOT IN (SELECT name FROM "
          "pragma_table_list WHERE schema='main' AND type='shadow') ORDER BY rowid"));
  ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::string>()));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [name, sql] : rows) out.emplace_back(std::move(name), std::move(sql));
  return out;
}

Result<std::uint64_t> scan(Connection& conn, std::string_view table) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare_once("SELECT * FROM " + quote(table)));
  sqlite3_stmt* raw = st.get();
  std::uint64_t rows = 0;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return rows;
    const int n = sqlite3_column_count(raw);
    for (int i = 0; i < n; ++i) {
      // Fetching the bytes pulls overflow pages in; a failure shows on the handle.
      const int type = sqlite3_column_type(raw, i);
      if (type == SQLITE_BLOB) {
        (void)sqlite3_column_blob(raw, i);
      } else if (type == SQLITE_TEXT) {
        (void)sqlite3_column_text(raw, i);
      }
      (void)sqlite3_column_bytes(raw, i);
      const int rc = sqlite3_errcode(sqlite3_db_handle(raw));
      if (rc == SQLITE_NOMEM || rc == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_CORRUPT)
        return Err(Error::sql(sqlite3_db_handle(raw), rc));
    }
    ++rows;
  }
}

bool Health::ok() const {
  return integrity.size() == 1 && integrity[0] == "ok" && unreadable.empty() &&
         foreign_key_violations == 0;
}

Result<Health> health(const fs::path& dir) {
  ORVEL_TRY_ASSIGN(auto conn, open_read_only(dir));
  Health out;

  if (auto rows = detail::texts(conn, "PRAGMA integrity_check(20)")) {
    out.integrity = std::move(*rows);
  } else {
    out.integrity = {rows.error().message()};
    if (const auto* sql = std::get_if<Error::Sql>(&rows.error().v))
      out.integrity = {sql->value.message};
  }

  if (auto list = tables(conn)) {
    for (const auto& [name, sql] : *list) {
      if (!scan(conn, name)) out.unreadable.emplace_back(name, table_kind(name));
    }
  } else {
    out.unreadable.emplace_back("sqlite_master", std::nullopt);
  }

  auto st = conn.prepare_once("PRAGMA foreign_key_check");
  if (!st) {
    out.foreign_key_violations = std::numeric_limits<std::uint64_t>::max();
  } else {
    auto first = st->step();
    if (!first) {
      out.foreign_key_violations = std::numeric_limits<std::uint64_t>::max();
    } else {
      bool has = *first;
      while (has) {
        ++out.foreign_key_violations;
        auto next = st->step();
        if (!next) {
          ++out.foreign_key_violations;
          break;
        }
        has = *next;
      }
    }
  }
  return out;
}

namespace {

// The decimal number at `i` of `m`, if digits stand there and it fits.
std::optional<std::int64_t> number_at(const std::string& m, std::size_t i) {
  std::int64_t n = 0;
  bool any = false;
  for (; i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) {
    any = true;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, m[i] - '0', &n)) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return n;
}

}  // namespace

namespace detail {

Result<std::vector<std::string>> texts(Connection& conn, const std::string& sql) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare_once(sql));
  std::vector<std::string> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return out;
    ORVEL_TRY_ASSIGN(auto t, st.column<std::string>(0));
    out.push_back(std::move(t));
  }
}

std::set<std::int64_t> root_pages(const std::vector<std::string>& messages) {
  std::set<std::int64_t> pages;
  for (const auto& m : messages) {
    for (std::size_t at = m.find("Tree "); at != std::string::npos; at = m.find("Tree ", at + 1))
      if (auto n = number_at(m, at + 5)) pages.insert(*n);
  }
  return pages;
}

std::set<std::int64_t> page_numbers(const std::vector<std::string>& messages) {
  std::set<std::int64_t> pages;
  for (const auto& m : messages) {
    for (std::size_t at = 0; at + 5 <= m.size(); ++at) {
      if ((m[at] != 'p' && m[at] != 'P') || m.compare(at + 1, 4, "age ") != 0) continue;
      if (auto n = number_at(m, at + 5)) pages.insert(*n);
    }
  }
  return pages;
}

std::optional<std::string> read_note(const fs::path& file, std::size_t max_chars) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buf.str();
  namespace u = orvel_core::unicode;
  for (std::size_t i = 0; i < text.size();) {
    const u::Decoded d = u::decode(text, i);
    // decode answers U+FFFD for a bad sequence; a real U+FFFD takes 3 bytes.
    if (d.c == u::kReplacement && text.compare(i, 3, "\xEF\xBF\xBD") != 0) return std::nullopt;
    i += d.len;
  }
  const std::string_view trimmed = u::trim(text);
  std::size_t end = 0;
  for (std::size_t n = 0; end < trimmed.size() && n < max_chars; ++n)
    end += u::decode(trimmed, end).len;
  return std::string(trimmed.substr(0, end));
}

}  // namespace detail

namespace {

// The tables each named root page belongs to, once each, in page order.
std::vector<std::string> tables_of_roots(Connection& conn, const std::set<std::int64_t>& roots) {
  std::vector<std::string> out;
  for (std::int64_t page : roots) {
    auto st = conn.prepare_once("SELECT type,tbl_name FROM sqlite_master WHERE rootpage=?1");
    if (!st || !st->bind(1, page)) continue;
    auto has = st->step();
    if (!has || !*has) continue;
    auto row = st->row<std::string, std::string>();
    if (!row) continue;
    auto& [type, name] = *row;
    if (type != "table") continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// The b-tree (table or index name) of every page, as far as dbstat walks
// them; empty when dbstat is missing or fails.
std::map<std::int64_t, std::string> page_owners(Connection& conn) {
  std::map<std::int64_t, std::string> out;
  auto st = conn.prepare_once("SELECT pageno,name FROM dbstat");
  if (!st) return out;
  for (;;) {
    auto has = st->step();
    if (!has) return {};
    if (!*has) return out;
    auto row = st->row<std::int64_t, std::string>();
    if (!row) return {};
    out.emplace(std::get<0>(*row), std::move(std::get<1>(*row)));
  }
}

// Whether the problems a table's own quick check lists all lie in pages of
// its indexes, so that the table's rows are not in doubt.
bool only_in_indexes(Connection& conn, std::string_view table,
                     const std::vector<std::string>& messages,
                     std::optional<std::map<std::int64_t, std::string>>& owners) {
  const std::set<std::int64_t> pages = detail::page_numbers(messages);
  if (pages.empty()) return false;
  auto indexes =
      texts_bound(conn, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?1", table);
  if (!indexes || indexes->empty()) return false;
  if (!owners) owners = page_owners(conn);
  bool any = false;
  for (std::int64_t page : pages) {
    auto it = owners->find(page);
    // A page no b-tree holds is a dangling reference; it blames nothing.
    if (it == owners->end()) continue;
    if (std::find(indexes->begin(), indexes->end(), it->second) == indexes->end()) return false;
    any = true;
  }
  return any;
}

// Table by table: the quick check of each ordinary table, in root page
// order. A table is blamed when its check fails or lists problems that are
// not all in its indexes.
std::vector<std::string> damaged_by_table(Connection& conn) {
  auto list = tables(conn);
  if (!list) return {};
  std::vector<std::pair<std::int64_t, std::string>> roots;
  for (auto& [name, sql] : *list) {
    auto root = conn.query_optional<std::int64_t>(
        "SELECT rootpage FROM sqlite_master WHERE type='table' AND name=?1", name);
    const std::int64_t page = root && *root ? **root : std::numeric_limits<std::int64_t>::max();
    roots.emplace_back(page, std::move(name));
  }
  std::stable_sort(roots.begin(), roots.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::optional<std::map<std::int64_t, std::string>> owners;
  std::vector<std::string> out;
  for (auto& [root, name] : roots) {
    auto messages = detail::texts(conn, "PRAGMA quick_check(" + quote(name) + ")");
    if (messages && messages->size() == 1 && (*messages)[0] == "ok") continue;
    if (messages && only_in_indexes(conn, name, *messages, owners)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::vector<std::string> damaged_tables(Connection& conn) {
  auto messages = detail::texts(conn, "PRAGMA integrity_check(500)");
  if (messages && messages->size() == 1 && (*messages)[0] == "ok") return {};
  if (messages) {
    const std::set<std::int64_t> roots = detail::root_pages(*messages);
    if (!roots.empty()) return tables_of_roots(conn, roots);
  }
  // Older SQLite names no b-tree in its messages, and the whole check stops
  // at the first table whose rows cannot be read; ask each table instead.
  return damaged_by_table(conn);
}

bool check_due(const fs::path& dir) {
  struct stat st {};
  if (::stat(in_dir(dir, "orvel.sqlite-wal").c_str(), &st) == 0 && st.st_size != 0) return true;
  return ::lstat(in_dir(dir, "check-on-open").c_str(), &st) == 0;
}

void mark_failed(const fs::path& dir, const Error& error) {
  std::string_view word = "io";
  if (std::holds_alternative<Error::Invalid>(error.v)) {
    word = "check";
  } else if (is_damage(error)) {
    word = "sqlite";
  }
  std::ofstream out(in_dir(dir, "repair-failed"), std::ios::binary | std::ios::trunc);
  out << word;
}

std::optional<std::string> failed(const fs::path& dir) {
  return detail::read_note(in_dir(dir, "repair-failed"), 16);
}

}  // namespace orvel_store::salvage
