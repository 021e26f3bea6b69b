#include "orvel_store/sql.hpp"

#include <cassert>
#include <cstring>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvel_store/part_order.hpp"
#include "orvel_store/search/sized_bm25.hpp"

namespace orvel_store {

namespace detail {

// The hash of a statement's text for the cache's look-up, which runs twice
// for every statement leased: the length and a few words spread over the
// text. Texts that differ tell apart by these almost always (the batched
// rows of every count differ in length); ones that do not are compared whole.
struct SqlHash {
  static std::uint64_t word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  std::size_t operator()(std::string_view sql) const noexcept {
    const std::size_t n = sql.size();
    std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
    if (n < 16) {
      for (char c : sql) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
    const char* p = sql.data();
    const std::size_t mid = n / 2 - 8;
    for (std::size_t at : {std::size_t{0}, n / 4, mid, mid + 8, n - 16, n - 8}) {
      h = (h ^ word(p + at)) * 0x100000001B3ull;
      h ^= h >> 32;
    }
    return static_cast<std::size_t>(h);
  }
};

// Lives on the heap so that leased statements can find their cache after the
// Connection object that owns it was moved.
struct ConnectionState {
  using Entries = std::list<std::pair<std::string, sqlite3_stmt*>>;
  using Index = std::unordered_multimap<std::string_view, Entries::iterator, SqlHash>;
  sqlite3* db = nullptr;
  std::size_t capacity = Connection::kDefaultCache;
  std::size_t leased = 0;
  // Most recently returned first.
  Entries cache;
  // The cached statements by their text, so that a large cache is found in
  // one look-up; the keys point into the texts held in `cache`.
  Index index;
  // Nodes of leased statements, reused when they come back: intake leases
  // and returns a statement for every row it writes.
  Entries spare;
  // The same for the index's nodes.
  std::vector<Index::node_type> spare_keys;

  void forget(Entries::iterator it) {
    auto [from, to] = index.equal_range(it->first);
    for (auto i = from; i != to; ++i) {
      if (i->second == it) {
        index.erase(i);
        return;
      }
    }
  }
  // The cached statement for `sql`, taken out of the cache with its node
  // moved to `spare`; none when the cache holds no such statement.
  std::optional<std::pair<std::string, sqlite3_stmt*>> take(std::string_view sql) {
    const auto found = index.find(sql);
    if (found == index.end()) return std::nullopt;
    const Entries::iterator it = found->second;
    spare_keys.push_back(index.extract(found));
    std::pair<std::string, sqlite3_stmt*> out{std::move(it->first), it->second};
    it->second = nullptr;
    spare.splice(spare.begin(), cache, it);
    return out;
  }
  void trim() {
    while (cache.size() > capacity) {
      const auto last = std::prev(cache.end());
      forget(last);
      sqlite3_finalize(last->second);
      cache.pop_back();
    }
  }
  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    --leased;
    if (capacity == 0) {
      sqlite3_finalize(stmt);
      return;
    }
    if (spare.empty()) {
      cache.emplace_front(std::move(sql), stmt);
    } else {
      cache.splice(cache.begin(), spare, spare.begin());
      cache.front().first = std::move(sql);
      cache.front().second = stmt;
    }
    if (spare_keys.empty()) {
      index.emplace(std::string_view(cache.front().first), cache.begin());
    } else {
      Index::node_type key = std::move(spare_keys.back());
      spare_keys.pop_back();
      key.key() = std::string_view(cache.front().first);
      key.mapped() = cache.begin();
      index.insert(std::move(key));
    }
    trim();
  }
  ~ConnectionState() {
    assert(leased == 0 && "a statement outlived its connection");
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    if (db) sqlite3_close_v2(db);
  }
};

}  // namespace detail

Error no_row_error() {
  return Error::sql(SQLITE_DONE, "");
}

bool is_no_row(const Error& error) {
  const auto* sql = std::get_if<Error::Sql>(&error.v);
  return sql && sql->value.code == SQLITE_DONE;
}

namespace {

std::string quoted(std::string_view text, char q) {
  std::string out;
  out.reserve(text.size() + 2);
  out += q;
  for (char c : text) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

std::string quote_ident(std::string_view name) {
  return quoted(name, '"');
}

std::string quote_text(std::string_view text) {
  return quoted(text, '\'');
}

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, detail::ConnectionState* home, std::string sql)
    : stmt_(stmt), home_(home), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    this->~Statement();
    new (this) Statement(std::move(other));
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (home_) {
    home_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Error Statement::failure(int rc) const {
  return Error::sql(sqlite3_db_handle(stmt_), rc);
}

Error Statement::range_error(int index) const {
  return Error::sql(SQLITE_RANGE, "integer out of range for parameter " + std::to_string(index));
}

Error Statement::column_range_error(int i) const {
  return Error::sql(SQLITE_MISMATCH,
                    "integer out of range in column " + std::to_string(i));
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) return Err(failure(rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return Err(failure(rc));
  return {};
}

Result<void> Statement::bind_text_in_place(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Err(failure(rc));
  return {};
}

Result<void> Statement::bind_blob_in_place(int index, Blob blob) {
  int rc = sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) return Err(failure(rc));
  return {};
}

Result<void> Statement::bind(int index, Blob blob) {
  int rc = sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(),
                               SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Err(failure(rc));
  return {};
}

Result<void> Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) return Err(failure(rc));
  return {};
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) return Err(failure(rc));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = failure(rc);
  sqlite3_reset(stmt_);
  return Err(std::move(e));
}

Result<std::int64_t> Statement::run() {
  for (;;) {
    ORVEL_TRY_ASSIGN(auto r, step());
    if (!r) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

namespace {
Error column_type_error(sqlite3_stmt* stmt, int i) {
  const char* name = sqlite3_column_name(stmt, i);
  return Error::sql(SQLITE_MISMATCH,
                    std::string("Invalid column type ") + storage_class(sqlite3_column_type(stmt, i)) +
                        " at index: " + std::to_string(i) + ", name: " + (name ? name : ""));
}
}  // namespace

Result<std::int64_t> Statement::column_int(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return Err(column_type_error(stmt_, i));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<double> Statement::column_double(int i) const {
  const int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, i);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, i));
  return Err(column_type_error(stmt_, i));
}

Result<std::string> Statement::column_text(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return Err(column_type_error(stmt_, i));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_BLOB) return Err(column_type_error(stmt_, i));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- Connection ----

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : state_(std::make_unique<detail::ConnectionState>()) {
  state_->db = db;
  state_->capacity = cache_capacity;
}

Connection::Connection() noexcept = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::string& filename, int flags) {
  // SQLite's own memory statistics, which nothing here reads, cost a lock and
  // a size look-up on every allocation: parsing the schema, which every
  // connection does once, takes a tenth less without them. The setting is
  // accepted only before SQLite starts; a process that started it earlier
  // keeps the statistics.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Error::sql(db, rc);
    sqlite3_close_v2(db);
    return Err(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // The search's own ranking function, beside FTS5's.
  if (const int reg = search::register_sized_bm25(db); reg != SQLITE_OK) {
    Error e = Error::sql(db, reg);
    sqlite3_close_v2(db);
    return Err(std::move(e));
  }
  // Parts are ordered by their section numbers, not as text.
  if (const int reg = register_section_order(db); reg != SQLITE_OK) {
    Error e = Error::sql(db, reg);
    sqlite3_close_v2(db);
    return Err(std::move(e));
  }
  return Connection(db);
}

sqlite3* Connection::get() const noexcept {
  return state_ ? state_->db : nullptr;
}

std::size_t Connection::cache_capacity() const noexcept {
  return state_ ? state_->capacity : 0;
}

void Connection::set_cache_capacity(std::size_t capacity) {
  state_->capacity = capacity;
  state_->trim();
}

Error Connection::failure(int rc) const {
  return Error::sql(get(), rc);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (auto cached = state_->take(sql)) {
    ++state_->leased;
    return Statement(cached->second, state_.get(), std::move(cached->first));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return Err(failure(rc));
  if (!stmt) return Err(Error::sql(SQLITE_MISUSE, "no statement in the text"));
  ++state_->leased;
  return Statement(stmt, state_.get(), std::string(sql));
}

Result<Statement> Connection::prepare_once(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(get(), sql.data(), static_cast<int>(sql.size()), &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) return Err(failure(rc));
  if (!stmt) return Err(Error::sql(SQLITE_MISUSE, "no statement in the text"));
  return Statement(stmt, nullptr, {});
}

Result<void> Connection::batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(get(), p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return Err(failure(rc));
    p = tail;
    if (!stmt) continue;  // white space or a comment
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Error e = failure(rc);
      sqlite3_finalize(stmt);
      return Err(std::move(e));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

Result<bool> Connection::has_object(std::string_view name) {
  return query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name=?1)", name);
}

Result<bool> Connection::has_column(std::string_view table, std::string_view column) {
  return query_one<bool>("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)",
                         table, column);
}

Result<void> Connection::add_column_if_missing(std::string_view table, std::string_view column,
                                               std::string_view declaration) {
  ORVEL_TRY_ASSIGN(auto has, has_column(table, column));
  if (has) return {};
  std::string sql = "ALTER TABLE " + quote_ident(table) + " ADD COLUMN " + quote_ident(column);
  if (!declaration.empty()) {
    sql += ' ';
    sql += declaration;
  }
  return batch(sql);
}

Result<std::int32_t> Connection::user_version() {
  return query_one<std::int32_t>("PRAGMA user_version");
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  ORVEL_TRY(conn.batch("BEGIN DEFERRED"));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_) (void)conn_->batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  auto r = conn->batch("COMMIT");
  if (!r) {
    (void)conn->batch("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace orvel_store
