// Copying one table out of a damaged database into the rebuild, and dropping
// the rows whose foreign-key parents were lost. The rebuild's connection has
// the new database as main and the old one attached as d; foreign keys are off.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_store/salvage.hpp"

namespace orvel_store::salvage {

namespace {

constexpr std::size_t kRangeLimit = 400'000;

// One stored value of any type, kept as SQLite has it.
struct Value {
  sqlite3_value* v = nullptr;
  Value() = default;
  explicit Value(sqlite3_value* from) : v(sqlite3_value_dup(from)) {}
  Value(Value&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  Value& operator=(Value&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Value() { sqlite3_value_free(v); }
};

Result<void> bind_values(Statement& st, const std::vector<Value>& key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int rc = sqlite3_bind_value(st.get(), static_cast<int>(i + 1), key[i].v);
    if (rc != SQLITE_OK) return Err(Error::sql(sqlite3_db_handle(st.get()), rc));
  }
  return {};
}

std::optional<std::int64_t> bound(Connection& conn, const std::string& sql) {
  auto v = conn.prepare_once(sql);
  if (!v) return std::nullopt;
  auto has = v->step();
  if (!has || !*has) return std::nullopt;
  auto n = v->column<std::optional<std::int64_t>>(0);
  if (!n) return std::nullopt;
  return *n;
}


std::string pk_query(std::string_view table) {
  return "SELECT name FROM pragma_table_info(" + quote_text(table) + ") WHERE pk>0 ORDER BY pk";
}

// The last row id a walk from one end of d.q reads before it fails or ends.
std::optional<std::int64_t> edge(Connection& conn, const std::string& q, bool descending) {
  auto st = conn.prepare_once("SELECT rowid FROM d." + q + " ORDER BY rowid" +
                              (descending ? " DESC" : ""));
  if (!st) return std::nullopt;
  std::optional<std::int64_t> last;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) return last;
    if (auto id = st->column<std::int64_t>(0)) last = *id;
  }
}

// The indexes of `table` in d, in schema order.
std::vector<std::string> indexes_of(Connection& conn, std::string_view table) {
  std::vector<std::string> out;
  auto st = conn.prepare_once(
      "SELECT name FROM d.sqlite_master WHERE type='index' AND tbl_name=?1 ORDER BY rowid");
  if (!st || !st->bind(1, table)) return out;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) return out;
    if (auto name = st->column<std::string>(0)) out.push_back(std::move(*name));
  }
}

// The smallest and largest row ids the table's indexes list, each index read
// up to its end or its first unreadable page; none when none reads.
std::optional<std::pair<std::int64_t, std::int64_t>> indexed_span(Connection& conn,
                                                                  std::string_view table,
                                                                  const std::string& q) {
  std::optional<std::pair<std::int64_t, std::int64_t>> span;
  for (const auto& index : indexes_of(conn, table)) {
    // A partial index cannot be scanned whole: it fails to prepare and is skipped.
    auto st = conn.prepare_once("SELECT rowid FROM d." + q + " INDEXED BY " + quote(index));
    if (!st) continue;
    for (;;) {
      auto has = st->step();
      if (!has || !*has) break;
      auto id = st->column<std::int64_t>(0);
      if (!id) continue;
      if (!span) span.emplace(*id, *id);
      span->first = std::min(span->first, *id);
      span->second = std::max(span->second, *id);
    }
  }
  return span;
}

// The answer of a min(rowid) or max(rowid) query: none when it failed, an
// empty optional when it answered NULL (no rows).
std::optional<std::optional<std::int64_t>> extreme(Connection& conn, const std::string& sql) {
  auto st = conn.prepare_once(sql);
  if (!st) return std::nullopt;
  auto has = st->step();
  if (!has || !*has) return std::nullopt;
  auto n = st->column<std::optional<std::int64_t>>(0);
  if (!n) return std::nullopt;
  return *n;
}

Copied copy_by_ranges(Connection& conn, std::string_view table, const std::string& q) {
  // When a bound cannot be read because the first or last pages are lost,
  // the rows read from the other end give it: every seek below the first
  // readable row lands on the lost pages, so splitting the whole span from
  // the smallest row id would spend every attempt there and drop the rest.
  // A bound found so stands next to lost rows: the copy is incomplete.
  auto low_read = extreme(conn, "SELECT min(rowid) FROM d." + q);
  auto high_read = extreme(conn, "SELECT max(rowid) FROM d." + q);
  const bool ends_lost = !low_read || !high_read;
  std::optional<std::int64_t> low_found = low_read ? *low_read : edge(conn, q, true);
  std::optional<std::int64_t> high_found = high_read ? *high_read : edge(conn, q, false);
  // With both ends lost no walk gets going; the indexes still list row ids.
  if (!low_found || !high_found) {
    if (const auto span = indexed_span(conn, table, q)) {
      if (!low_found) low_found = span->first;
      if (!high_found) high_found = span->second;
    }
  }
  const std::int64_t low = low_found.value_or(std::numeric_limits<std::int64_t>::min());
  const std::int64_t high = high_found.value_or(std::numeric_limits<std::int64_t>::max());
  const std::string sql =
      "INSERT INTO main." + q + " SELECT * FROM d." + q + " WHERE rowid BETWEEN ?1 AND ?2";
  // A one-row range is looked up by equality: a range scan steps on past its
  // last row, so the row just before an unreadable page would be lost with it.
  const std::string one = "INSERT INTO main." + q + " SELECT * FROM d." + q + " WHERE rowid=?1";
  Copied out{0, !ends_lost};
  std::vector<std::pair<std::int64_t, std::int64_t>> stack{{low, high}};
  std::size_t tried = 0;
  while (!stack.empty()) {
    if (tried == kRangeLimit) {
      out.complete = false;
      break;
    }
    ++tried;
    const auto [lo, hi] = stack.back();
    stack.pop_back();
    Result<std::int64_t> done = Err(no_row_error());
    if (lo == hi) {
      if (auto st = conn.prepare_once(one)) {
        if (auto b = st->bind(1, lo)) done = st->run();
      }
    } else if (auto st = conn.prepare_once(sql)) {
      if (auto b = st->bind_all(lo, hi)) done = st->run();
    }
    if (done) {
      out.rows += static_cast<std::uint64_t>(*done);
      continue;
    }
    if (lo == hi) {
      out.complete = false;
      continue;
    }
    const std::int64_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    stack.emplace_back(mid + 1, hi);
    stack.emplace_back(lo, mid);
  }
  return out;
}

// The statements of a key walk over d.q, a table without row ids.
struct KeyWalk {
  std::size_t n = 0;    // key columns
  std::string cols;     // the quoted key columns, joined by ","
  std::string desc;     // the same, each followed by " DESC"
  std::string from;     // " FROM d." + q
  std::string insert;   // copies one row, found by its whole key
  std::string nearest;  // the same row, found from above
};

// "?first,...": n parameters numbered from `first`.
std::string params(std::size_t first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "?" + std::to_string(first + i);
  }
  return out;
}

// Copies the row of d.q whose key is `key`, adding it to `rows`; a failure
// skips it.
void copy_row(Connection& conn, const KeyWalk& w, const std::vector<Value>& key,
              std::uint64_t& rows) {
  // In a table without row ids the interior pages hold rows too. A seek for
  // the row just after an unreadable page descends into that page; one that
  // comes from above (the last row at or below the key) reaches it from the
  // page after, as the descending walk did.
  for (const std::string* sql : {&w.insert, &w.nearest}) {
    auto ins = conn.prepare(*sql);
    if (!ins || static_cast<int>(key.size()) != sqlite3_bind_parameter_count(ins->get()) ||
        !bind_values(*ins, key))
      return;
    if (auto n = ins->run()) {
      rows += static_cast<std::uint64_t>(*n);
      return;
    }
  }
}

// The key of the current row of `st`: its columns 0 to n-1, leaving out a
// value that cannot be read (or copied).
std::vector<Value> key_of(Statement& st, std::size_t n) {
  std::vector<Value> key;
  for (int i = 0; i < static_cast<int>(n); ++i) {
    if (sqlite3_value* v = sqlite3_column_value(st.get(), i)) {
      Value kept(v);
      if (kept.v) key.push_back(std::move(kept));
    }
  }
  return key;
}

// Copies the rows of a page statement after page statement, each row by its
// key: ascending from the start, or descending from the end down to keys
// above `floor` (none: to the start). True when the walk reached its end;
// false when a page could not start or failed at its first step. `last` is
// the last key read.
bool walk(Connection& conn, const KeyWalk& w, bool descending, const std::vector<Value>& floor,
          std::vector<Value>& last, std::uint64_t& rows) {
  bool started = false;
  for (;;) {
    std::vector<const Value*> bind;
    std::string sql = "SELECT " + w.cols + w.from;
    if (!descending) {
      if (started) sql += " WHERE (" + w.cols + ")>(" + params(1, w.n) + ")";
      sql += " ORDER BY " + w.cols;
      if (started)
        for (const auto& v : last) bind.push_back(&v);
    } else {
      std::string where;
      if (!floor.empty()) {
        where = "(" + w.cols + ")>(" + params(1, w.n) + ")";
        for (const auto& v : floor) bind.push_back(&v);
      }
      if (started) {
        if (!where.empty()) where += " AND ";
        where += "(" + w.cols + ")<(" + params(bind.size() + 1, w.n) + ")";
        for (const auto& v : last) bind.push_back(&v);
      }
      if (!where.empty()) sql += " WHERE " + where;
      sql += " ORDER BY " + w.desc;
    }
    auto page = conn.prepare_once(sql);
    if (!page) return false;
    if (static_cast<int>(bind.size()) != sqlite3_bind_parameter_count(page->get())) return false;
    for (std::size_t i = 0; i < bind.size(); ++i) {
      if (sqlite3_bind_value(page->get(), static_cast<int>(i + 1), bind[i]->v) != SQLITE_OK)
        return false;
    }
    started = true;
    auto has = page->step();
    if (!has) return false;  // the page fails at once
    if (!*has) return true;
    for (;;) {
      std::vector<Value> key = key_of(*page, w.n);
      copy_row(conn, w, key, rows);
      last = std::move(key);
      auto next = page->step();
      if (!next) break;  // resume after the last key read
      if (!*next) return true;
    }
  }
}

// Copies the rows whose keys lie strictly between `floor` and `ceiling`
// (none: unbounded) as the table's indexes in d list them.
void from_indexes(Connection& conn, std::string_view table, const KeyWalk& w,
                  const std::vector<Value>& floor, const std::vector<Value>& ceiling,
                  std::uint64_t& rows) {
  std::string where;
  std::vector<const Value*> bind;
  if (!floor.empty()) {
    where = "(" + w.cols + ")>(" + params(1, w.n) + ")";
    for (const auto& v : floor) bind.push_back(&v);
  }
  if (!ceiling.empty()) {
    if (!where.empty()) where += " AND ";
    where += "(" + w.cols + ")<(" + params(bind.size() + 1, w.n) + ")";
    for (const auto& v : ceiling) bind.push_back(&v);
  }
  for (const auto& index : indexes_of(conn, table)) {
    // A partial index cannot be scanned whole: it fails to prepare and is skipped.
    auto st = conn.prepare_once("SELECT " + w.cols + w.from + " INDEXED BY " + quote(index) +
                                (where.empty() ? "" : " WHERE " + where));
    if (!st || static_cast<int>(bind.size()) != sqlite3_bind_parameter_count(st->get())) continue;
    bool bound = true;
    for (std::size_t i = 0; i < bind.size() && bound; ++i)
      bound = sqlite3_bind_value(st->get(), static_cast<int>(i + 1), bind[i]->v) == SQLITE_OK;
    if (!bound) continue;
    // Up to the index's own first unreadable page.
    for (;;) {
      auto has = st->step();
      if (!has || !*has) break;
      copy_row(conn, w, key_of(*st, w.n), rows);
    }
  }
}

Copied copy_by_keys(Connection& conn, std::string_view table, const std::string& q) {
  auto keys = detail::texts(conn, pk_query(table));
  if (!keys || keys->empty()) return {0, false};
  KeyWalk w;
  w.n = keys->size();
  w.from = " FROM d." + q;
  std::string cond;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (i) {
      w.cols += ",";
      w.desc += ",";
      cond += " AND ";
    }
    w.cols += quote((*keys)[i]);
    w.desc += quote((*keys)[i]) + " DESC";
    cond += quote((*keys)[i]) + "=?" + std::to_string(i + 1);
  }
  w.insert = "INSERT OR IGNORE INTO main." + q + " SELECT * FROM d." + q + " WHERE " + cond;
  w.nearest = "INSERT OR IGNORE INTO main." + q + " SELECT * FROM d." + q + " WHERE (" + w.cols +
              ")<=(" + params(1, w.n) + ") ORDER BY " + w.desc + " LIMIT 1";

  Copied out{0, false};
  std::vector<Value> last;
  if (walk(conn, w, false, {}, last, out.rows)) {
    out.complete = true;
    return out;
  }
  // A seek past the last key read lands before the unreadable page and steps
  // into it, so the rows behind it are reached from the other end instead.
  std::vector<Value> back;
  (void)walk(conn, w, true, last, back, out.rows);
  // Rows between two unreadable spots can be reached only by their keys, and
  // every index of a table without row ids holds its primary key.
  from_indexes(conn, table, w, last, back, out.rows);
  return out;
}

}  // namespace

Copied copy(Connection& conn, std::string_view table) {
  const std::string q = quote(table);
  if (conn.batch("INSERT INTO main." + q + " SELECT * FROM d." + q + " WHERE coalesce(1,0)")) {
    const auto n = bound(conn, "SELECT count(*) FROM main." + q).value_or(0);
    return {static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)), true};
  }
  if (conn.prepare_once("SELECT rowid FROM d." + q + " LIMIT 0"))
    return copy_by_ranges(conn, table, q);
  return copy_by_keys(conn, table, q);
}

Result<std::vector<std::string>> drop_orphans(Connection& conn) {
  std::vector<std::string> parents;
  for (int pass = 0; pass < 6; ++pass) {
    std::vector<std::tuple<std::string, std::string, std::int64_t>> violations;
    {
      ORVEL_TRY_ASSIGN(auto st, conn.prepare_once("PRAGMA foreign_key_check"));
      for (;;) {
        ORVEL_TRY_ASSIGN(auto has, st.step());
        if (!has) break;
        ORVEL_TRY_ASSIGN(auto child, st.column<std::string>(0));
        ORVEL_TRY_ASSIGN(auto parent, st.column<std::string>(2));
        ORVEL_TRY_ASSIGN(auto id, st.column<std::int64_t>(3));
        violations.emplace_back(std::move(child), std::move(parent), id);
      }
    }
    if (violations.empty()) break;
    std::sort(violations.begin(), violations.end());
    violations.erase(std::unique(violations.begin(), violations.end()), violations.end());

    for (const auto& [child, parent, id] : violations) {
      if (std::find(parents.begin(), parents.end(), parent) == parents.end())
        parents.push_back(parent);
      std::vector<std::string> from;
      std::vector<std::optional<std::string>> to;
      {
        ORVEL_TRY_ASSIGN(auto st,
                         conn.prepare_once("SELECT \"from\",\"to\" FROM pragma_foreign_key_list(" +
                                           quote_text(child) + ") WHERE id=?1 ORDER BY seq"));
        ORVEL_TRY(st.bind(1, id));
        for (;;) {
          ORVEL_TRY_ASSIGN(auto has, st.step());
          if (!has) break;
          ORVEL_TRY_ASSIGN(auto pair, (st.row<std::string, std::optional<std::string>>()));
          from.push_back(std::move(std::get<0>(pair)));
          to.push_back(std::move(std::get<1>(pair)));
        }
      }
      std::vector<std::string> parent_cols;
      if (std::any_of(to.begin(), to.end(), [](const auto& t) { return !t; })) {
        ORVEL_TRY_ASSIGN(auto pk, detail::texts(conn, pk_query(parent)));
        parent_cols = std::move(pk);
      } else {
        for (auto& t : to) parent_cols.push_back(*t);
      }
      if (from.empty() || parent_cols.size() != from.size()) continue;
      std::string notnull, match;
      for (std::size_t i = 0; i < from.size(); ++i) {
        if (i) {
          notnull += " AND ";
          match += " AND ";
        }
        notnull += "c." + quote(from[i]) + " IS NOT NULL";
        match += "p." + quote(parent_cols[i]) + "=c." + quote(from[i]);
      }
      ORVEL_TRY(conn.batch("DELETE FROM " + quote(child) + " AS c WHERE " + notnull +
                           " AND NOT EXISTS(SELECT 1 FROM " + quote(parent) + " AS p WHERE " +
                           match + ")"));
    }
  }
  return parents;
}

}  // namespace orvel_store::salvage
