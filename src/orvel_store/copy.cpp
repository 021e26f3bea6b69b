// Copying one table out of a damaged database into the rebuild, and dropping
// the rows whose foreign-key parents were lost. The rebuild's connection has
// the new database as main and the old one attached as d; foreign keys are off.
//
// Only the old file may cost rows, and only where it cannot be read. Each
// failed insert is judged by running its select on d alone: when the select
// reads, the insert failed writing the new file (a full disk, an I/O error,
// memory), and the copy ends with that error rather than drop rows that are
// still readable.

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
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

// A failure of a read on d that means the old file cannot give these rows: not
// one of this run's own conditions (memory, locks, a full disk for temporary
// files, an interrupt), which would pass and must not cost rows.
bool unreadable(const Error& e) {
  const auto* s = std::get_if<Error::Sql>(&e.v);
  if (!s || s->value.code == SQLITE_IOERR_NOMEM) return false;
  switch (s->value.primary()) {
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
      return false;
    default:
      return true;
  }
}

bool refused(const Error& e) {
  const auto* s = std::get_if<Error::Sql>(&e.v);
  return s && s->value.primary() == SQLITE_CONSTRAINT;
}

// Prepares `sql` (cached when `cached`) and binds the values `bind` gives it.
template <class Bind>
Result<Statement> prepared(Connection& conn, const std::string& sql, bool cached, Bind& bind) {
  ORVEL_TRY_ASSIGN(auto st, cached ? conn.prepare(sql) : conn.prepare_once(sql));
  ORVEL_TRY(bind(st));
  return st;
}

// Reads every row `select` (a query on d alone) answers, every value of it.
template <class Bind>
Result<void> read_through(Connection& conn, const std::string& select, Bind& bind) {
  ORVEL_TRY_ASSIGN(auto st, prepared(conn, select, false, bind));
  const int n = sqlite3_column_count(st.get());
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return {};
    for (int i = 0; i < n; ++i) (void)sqlite3_column_bytes(st.get(), i);
  }
}

// Runs `into` + " " + `select`, an insert into main of rows read from d, with
// the parameters `bind` sets. The rows inserted; none when they cannot be
// read from d or the new table refuses them (a constraint the damaged file no
// longer kept); the error when the failure is not the old file's.
template <class Bind>
Result<std::optional<std::int64_t>> move_rows(Connection& conn, const std::string& into,
                                              const std::string& select, bool cached, Bind&& bind) {
  auto inserted = [&]() -> Result<std::int64_t> {
    ORVEL_TRY_ASSIGN(auto st, prepared(conn, into + " " + select, cached, bind));
    return st.run();
  }();
  if (inserted) return std::optional<std::int64_t>(*inserted);
  if (auto read = read_through(conn, select, bind); !read) {
    if (unreadable(read.error())) return std::optional<std::int64_t>();
    return Err(std::move(read).error());
  }
  if (refused(inserted.error())) return std::optional<std::int64_t>();
  return Err(std::move(inserted).error());
}

auto no_params() {
  return [](Statement&) -> Result<void> { return {}; };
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

// The answer of a min(rowid) or max(rowid) query: none when it could not be
// read, an empty optional when it answered NULL (no rows).
Result<std::optional<std::optional<std::int64_t>>> extreme(Connection& conn,
                                                           const std::string& sql) {
  using Answer = std::optional<std::optional<std::int64_t>>;
  auto n = [&]() -> Result<std::optional<std::int64_t>> {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare_once(sql));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return Err(no_row_error());
    return st.column<std::optional<std::int64_t>>(0);
  }();
  if (n) return Answer(*n);
  if (unreadable(n.error())) return Answer();
  return Err(std::move(n).error());
}

// The row ids of d.q known to exist, ascending: those the table's indexes
// list and those read from the table itself around its unreadable pages.
// A failed range is split at these ids, so the attempts follow the rows
// there are, however far apart their ids lie.
class KnownIds {
 public:
  KnownIds(Connection& conn, std::string_view table, const std::string& q)
      : conn_(conn), table_(table), q_(q) {}

  // The known ids in [lo, hi].
  std::span<const std::int64_t> within(std::int64_t lo, std::int64_t hi) const {
    const auto first = std::lower_bound(ids_.begin(), ids_.end(), lo);
    const auto last = std::upper_bound(first, ids_.end(), hi);
    return {first, last};
  }

  // Looks for ids in [lo, hi], where none is known, taking one of `attempts`
  // for each round. The indexes are read first (once); then the table is
  // read from both ends of the range, and again from points 1, 2, 4, 8, ...
  // ids in from each end, each read going on up to an unreadable page. A
  // readable stretch is so found whenever it is at least as wide as the
  // unreadable one between it and the end it is read from.
  Result<void> look(std::int64_t lo, std::int64_t hi, std::size_t& attempts) {
    if (!indexed_) {
      indexed_ = true;
      add(from_indexes());
      if (!within(lo, hi).empty()) return {};
    }
    const std::string up =
        "SELECT rowid FROM d." + q_ + " WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid";
    const std::string down = up + " DESC";
    const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    const std::uint64_t width = u(hi) - u(lo);
    std::vector<std::int64_t> found;
    for (std::uint64_t in = 0; attempts > 0 && found.empty(); in = in ? 2 * in : 1) {
      --attempts;
      ORVEL_TRY(read_ids(up, static_cast<std::int64_t>(u(lo) + in), hi, found));
      ORVEL_TRY(read_ids(down, lo, static_cast<std::int64_t>(u(hi) - in), found));
      if (in >= width / 2) break;  // the next round would start past the middle
    }
    add(std::move(found));
    return {};
  }

 private:
  // Appends the ids `sql` reads with (lo, hi) bound, up to its end or its
  // first unreadable page.
  Result<void> read_ids(const std::string& sql, std::int64_t lo, std::int64_t hi,
                        std::vector<std::int64_t>& out) {
    if (lo > hi) return {};
    auto st = conn_.prepare_once(sql);
    if (!st) {
      if (unreadable(st.error())) return {};
      return Err(std::move(st).error());
    }
    ORVEL_TRY(st->bind_all(lo, hi));
    for (;;) {
      auto has = st->step();
      if (!has) {
        if (unreadable(has.error())) return {};
        return Err(std::move(has).error());
      }
      if (!*has) return {};
      if (auto id = st->column<std::int64_t>(0)) out.push_back(*id);
    }
  }

  // The row ids every index lists, each index read up to its end or its
  // first unreadable page.
  std::vector<std::int64_t> from_indexes() {
    std::vector<std::int64_t> out;
    for (const auto& index : indexes_of(conn_, table_)) {
      // A partial index cannot be scanned whole: it fails to prepare and is skipped.
      auto st = conn_.prepare_once("SELECT rowid FROM d." + q_ + " INDEXED BY " + quote(index));
      if (!st) continue;
      for (;;) {
        auto has = st->step();
        if (!has || !*has) break;
        if (auto id = st->column<std::int64_t>(0)) out.push_back(*id);
      }
    }
    return out;
  }

  void add(std::vector<std::int64_t> more) {
    if (more.empty()) return;
    std::sort(more.begin(), more.end());
    std::vector<std::int64_t> merged;
    merged.reserve(ids_.size() + more.size());
    std::merge(ids_.begin(), ids_.end(), more.begin(), more.end(), std::back_inserter(merged));
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    ids_ = std::move(merged);
  }

  Connection& conn_;
  std::string_view table_;
  const std::string& q_;
  std::vector<std::int64_t> ids_;
  bool indexed_ = false;
};

Result<Copied> copy_by_ranges(Connection& conn, std::string_view table, const std::string& q) {
  // A bound that cannot be read leaves the range open on that side; the rows
  // read from the other end and the indexes show where rows are.
  ORVEL_TRY_ASSIGN(auto low_read, extreme(conn, "SELECT min(rowid) FROM d." + q));
  ORVEL_TRY_ASSIGN(auto high_read, extreme(conn, "SELECT max(rowid) FROM d." + q));
  const std::int64_t low =
      low_read ? low_read->value_or(std::numeric_limits<std::int64_t>::min())
               : std::numeric_limits<std::int64_t>::min();
  const std::int64_t high =
      high_read ? high_read->value_or(std::numeric_limits<std::int64_t>::max())
                : std::numeric_limits<std::int64_t>::max();
  const std::string into = "INSERT INTO main." + q;
  const std::string range = "SELECT * FROM d." + q + " WHERE rowid BETWEEN ?1 AND ?2";
  // A one-row range is looked up by equality: a range scan steps on past its
  // last row, so the row just before an unreadable page would be lost with it.
  const std::string one = "SELECT * FROM d." + q + " WHERE rowid=?1";
  Copied out{0, true};
  KnownIds known(conn, table, q);
  std::vector<std::pair<std::int64_t, std::int64_t>> stack{{low, high}};
  std::size_t left = kRangeLimit;
  while (!stack.empty()) {
    if (left == 0) {
      out.complete = false;
      break;
    }
    --left;
    const std::int64_t lo = stack.back().first, hi = stack.back().second;
    stack.pop_back();
    const auto bind_one = [&](Statement& st) { return st.bind(1, lo); };
    const auto bind_range = [&](Statement& st) { return st.bind_all(lo, hi); };
    ORVEL_TRY_ASSIGN(auto done, lo == hi ? move_rows(conn, into, one, false, bind_one)
                                         : move_rows(conn, into, range, false, bind_range));
    if (done) {
      out.rows += static_cast<std::uint64_t>(*done);
      continue;
    }
    if (lo == hi) {
      out.complete = false;
      continue;
    }
    if (known.within(lo, hi).empty()) ORVEL_TRY(known.look(lo, hi, left));
    const auto ids = known.within(lo, hi);
    // No row that can be read is known here: only unreadable pages are left.
    if (ids.empty()) {
      out.complete = false;
      continue;
    }
    // Pushed high to low, so that the lower part is tried next.
    if (ids.size() == 1) {
      const std::int64_t id = ids.front();
      if (id < hi) stack.emplace_back(id + 1, hi);
      stack.emplace_back(id, id);
      if (lo < id) stack.emplace_back(lo, id - 1);
    } else {
      const std::int64_t mid = ids[(ids.size() - 1) / 2];
      stack.emplace_back(mid + 1, hi);
      stack.emplace_back(lo, mid);
    }
  }
  return out;
}

// The statements of a key walk over d.q, a table without row ids.
struct KeyWalk {
  std::size_t n = 0;    // key columns
  std::string cols;     // the quoted key columns, joined by ","
  std::string desc;     // the same, each followed by " DESC"
  std::string from;     // " FROM d." + q
  std::string into;     // "INSERT OR IGNORE INTO main." + q
  std::string exact;    // reads one row, found by its whole key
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

// Binds `values` to the parameters of `st` in order; their number must match.
Result<void> bind_exactly(Statement& st, const std::vector<const Value*>& values) {
  const int want = sqlite3_bind_parameter_count(st.get());
  if (static_cast<int>(values.size()) != want)
    return Err(Error::sql(SQLITE_RANGE, "key values do not match the statement"));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int rc = sqlite3_bind_value(st.get(), static_cast<int>(i + 1), values[i]->v);
    if (rc != SQLITE_OK) return Err(Error::sql(sqlite3_db_handle(st.get()), rc));
  }
  return {};
}

// Copies the row of d.q whose key is `key`, adding it to `out.rows`; a row
// that cannot be read makes the copy incomplete.
Result<void> copy_row(Connection& conn, const KeyWalk& w, const std::vector<Value>& key,
                      Copied& out) {
  // A value of the key that could not be read leaves the row unknown.
  if (key.size() != w.n) {
    out.complete = false;
    return {};
  }
  // In a table without row ids the interior pages hold rows too. A seek for
  // the row just after an unreadable page descends into that page; one that
  // comes from above (the last row at or below the key) reaches it from the
  // page after, as the descending walk did.
  for (const std::string* select : {&w.exact, &w.nearest}) {
    ORVEL_TRY_ASSIGN(auto n, move_rows(conn, w.into, *select, true,
                                       [&](Statement& st) { return bind_values(st, key); }));
    if (n) {
      out.rows += static_cast<std::uint64_t>(*n);
      return {};
    }
  }
  out.complete = false;
  return {};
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

// `failure` of a read on d: false (the walk stops there) when the old file
// cannot be read there, otherwise the error itself.
Result<bool> stop_at(Error failure) {
  if (unreadable(failure)) return false;
  return Err(std::move(failure));
}

// Copies the rows of a page statement after page statement, each row by its
// key: ascending from the start, or descending from the end down to keys
// above `floor` (none: to the start). True when the walk reached its end;
// false when a page could not start or failed at its first step. `last` is
// the last key read.
Result<bool> walk(Connection& conn, const KeyWalk& w, bool descending,
                  const std::vector<Value>& floor, std::vector<Value>& last, Copied& out) {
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
    if (!page) return stop_at(std::move(page).error());
    // A key short of a value cannot place the page.
    if (auto b = bind_exactly(*page, bind); !b) return false;
    started = true;
    auto has = page->step();
    if (!has) return stop_at(std::move(has).error());  // the page fails at once
    if (!*has) return true;
    for (;;) {
      std::vector<Value> key = key_of(*page, w.n);
      ORVEL_TRY(copy_row(conn, w, key, out));
      last = std::move(key);
      auto next = page->step();
      if (!next) {
        ORVEL_TRY(stop_at(std::move(next).error()));
        break;  // resume after the last key read
      }
      if (!*next) return true;
    }
  }
}

// Copies the rows whose keys lie strictly between `floor` and `ceiling`
// (none: unbounded) as the table's indexes in d list them.
Result<void> from_indexes(Connection& conn, std::string_view table, const KeyWalk& w,
                          const std::vector<Value>& floor, const std::vector<Value>& ceiling,
                          Copied& out) {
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
    if (!st || !bind_exactly(*st, bind)) continue;
    // Up to the index's own first unreadable page.
    for (;;) {
      auto has = st->step();
      if (!has || !*has) break;
      ORVEL_TRY(copy_row(conn, w, key_of(*st, w.n), out));
    }
  }
  return {};
}

Result<Copied> copy_by_keys(Connection& conn, std::string_view table, const std::string& q) {
  auto keys = detail::texts(conn, pk_query(table));
  if (!keys || keys->empty()) return Copied{0, false};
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
  w.into = "INSERT OR IGNORE INTO main." + q;
  w.exact = "SELECT * FROM d." + q + " WHERE " + cond;
  w.nearest = "SELECT * FROM d." + q + " WHERE (" + w.cols + ")<=(" + params(1, w.n) +
              ") ORDER BY " + w.desc + " LIMIT 1";

  // Rows lost on the way clear `complete`; reaching the end sets nothing.
  Copied out{0, true};
  std::vector<Value> last;
  ORVEL_TRY_ASSIGN(const bool ended, walk(conn, w, false, {}, last, out));
  if (ended) return out;
  out.complete = false;
  // A seek past the last key read lands before the unreadable page and steps
  // into it, so the rows behind it are reached from the other end instead.
  std::vector<Value> back;
  ORVEL_TRY(walk(conn, w, true, last, back, out));
  // Rows between two unreadable spots can be reached only by their keys, and
  // every index of a table without row ids holds its primary key.
  ORVEL_TRY(from_indexes(conn, table, w, last, back, out));
  return out;
}

}  // namespace

Result<Copied> copy(Connection& conn, std::string_view table) {
  const std::string q = quote(table);
  ORVEL_TRY_ASSIGN(auto bulk,
                   move_rows(conn, "INSERT INTO main." + q,
                             "SELECT * FROM d." + q + " WHERE coalesce(1,0)", false, no_params()));
  if (bulk) {
    const auto n = bound(conn, "SELECT count(*) FROM main." + q).value_or(0);
    return Copied{static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)), true};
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
