#pragma once

// The thin layer over SQLite's C API that every store feature uses: a
// connection that owns its sqlite3*, prepared statements leased from a
// per-connection cache, typed binding and column reading, batches and
// deferred transactions. Values reach SQL only through bound parameters; a
// name that must be put into generated SQL goes through quote_ident.
//
// A Connection and the statements leased from it belong to one thread at a
// time; a lease must end before its connection is dropped.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_store/error.hpp"

namespace orvel_store {

template <class T>
using Result = orvel_core::Result<T, Error>;

// The outcome of a step whose value the caller does not need.
template <class T>
Result<void> done(Result<T> r) {
  ORVEL_TRY(r);
  return {};
}
using orvel_core::Err;

// Bytes bound or read as a BLOB.
struct Blob {
  std::string_view bytes;
};

// The error of a query that had to answer one row and found none (SQLite's
// SQLITE_DONE, "no more rows available").
Error no_row_error();
bool is_no_row(const Error& error);

// `name` as an SQL identifier: in double quotes, inner double quotes doubled.
std::string quote_ident(std::string_view name);
// `text` as an SQL string literal: in single quotes, inner single quotes doubled.
std::string quote_text(std::string_view text);

namespace detail {
struct ConnectionState;
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One prepared statement. A statement from Connection::prepare goes back to
// the cache, reset and unbound, when this handle is dropped.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const noexcept { return stmt_; }

  // Binds parameter `index` (1-based).
  Result<void> bind(int index, std::nullopt_t);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, Blob blob);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, bool value) { return bind_int(index, value ? 1 : 0); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Result<void> bind(int index, I value) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Err(range_error(index));
    }
    return bind_int(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... A>
  Result<void> bind_all(const A&... args) {
    Result<void> r;
    int i = 0;
    ((r = (r ? bind(++i, args) : std::move(r))), ...);
    return r;
  }

  // As bind_all, but texts and blobs are bound where they lie instead of
  // being copied: each must stay alive and unchanged until the statement is
  // reset or dropped. Connection::execute and the query helpers bind their
  // arguments so, as these outlive the statement's whole run there.
  template <class... A>
  Result<void> bind_all_in_place(const A&... args) {
    Result<void> r;
    int i = 0;
    ((r = (r ? bind_in_place(++i, args) : std::move(r))), ...);
    return r;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end; the number of rows the statement changed.
  Result<std::int64_t> run();

  // Column `i` (0-based) of the current row as T: std::int64_t and narrower
  // integers (range-checked), bool, double, std::string (TEXT only),
  // std::vector<std::uint8_t> (BLOB only) or std::optional of one of them
  // (NULL reads as none). A value of another storage class is an error.
  template <class T>
  Result<T> column(int i) const {
    if constexpr (detail::is_optional<T>::value) {
      if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return T{};
      ORVEL_TRY_ASSIGN(auto v, column<typename T::value_type>(i));
      return T{std::move(v)};
    } else if constexpr (std::is_same_v<T, bool>) {
      ORVEL_TRY_ASSIGN(auto v, column_int(i));
      return v != 0;
    } else if constexpr (std::is_integral_v<T>) {
      ORVEL_TRY_ASSIGN(auto v, column_int(i));
      if (!std::in_range<T>(v)) return Err(column_range_error(i));
      return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, double>) {
      return column_double(i);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return column_text(i);
    } else {
      static_assert(std::is_same_v<T, std::vector<std::uint8_t>>, "unsupported column type");
      return column_blob(i);
    }
  }

  // Columns 0, 1, ... of the current row.
  template <class... T>
  Result<std::tuple<T...>> row() const {
    return row_impl<T...>(std::index_sequence_for<T...>{});
  }

  // Steps to the end, reading every row as row<T...>() does.
  template <class... T>
  Result<std::vector<std::tuple<T...>>> rows() {
    std::vector<std::tuple<T...>> out;
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, step());
      if (!has) return out;
      ORVEL_TRY_ASSIGN(auto r, row<T...>());
      out.push_back(std::move(r));
    }
  }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, detail::ConnectionState* home, std::string sql);

  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_text_in_place(int index, std::string_view text);
  Result<void> bind_blob_in_place(int index, Blob blob);
  Result<void> bind_in_place(int index, std::string_view text) { return bind_text_in_place(index, text); }
  Result<void> bind_in_place(int index, const std::string& text) { return bind_text_in_place(index, text); }
  Result<void> bind_in_place(int index, const char* text) { return bind_text_in_place(index, text); }
  Result<void> bind_in_place(int index, Blob blob) { return bind_blob_in_place(index, blob); }
  template <class T>
  Result<void> bind_in_place(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind_in_place(index, *value);
  }
  template <class T>
  Result<void> bind_in_place(int index, const T& value) {
    return bind(index, value);
  }
  Result<std::int64_t> column_int(int i) const;
  Result<double> column_double(int i) const;
  Result<std::string> column_text(int i) const;
  Result<std::vector<std::uint8_t>> column_blob(int i) const;
  Error range_error(int index) const;
  Error column_range_error(int i) const;
  Error failure(int rc) const;

  template <class... T, std::size_t... I>
  Result<std::tuple<T...>> row_impl(std::index_sequence<I...>) const {
    std::tuple<Result<T>...> parts{column<T>(static_cast<int>(I))...};
    std::optional<Error> first;
    ((first || std::get<I>(parts) ? void() : void(first = std::get<I>(parts).error())), ...);
    if (first) return Err(std::move(*first));
    return std::tuple<T...>{std::move(*std::get<I>(parts))...};
  }

  sqlite3_stmt* stmt_ = nullptr;
  detail::ConnectionState* home_ = nullptr;  // null: finalized on drop
  std::string sql_;
};

// One SQLite connection with its statement cache. Movable; leased statements
// keep pointing at the same cache across moves.
class Connection {
 public:
  static constexpr std::size_t kDefaultCache = 16;

  Connection() noexcept;
  // Takes ownership of `db` (closed on drop).
  explicit Connection(sqlite3* db, std::size_t cache_capacity = kDefaultCache);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // sqlite3_open_v2 of `filename` with `flags`; the failure is a database error.
  static Result<Connection> open(const std::string& filename, int flags);

  explicit operator bool() const noexcept { return get() != nullptr; }
  sqlite3* get() const noexcept;

  std::size_t cache_capacity() const noexcept;
  void set_cache_capacity(std::size_t capacity);

  // The statement for `sql` (one statement), from the cache when it holds it.
  Result<Statement> prepare(std::string_view sql);
  // A statement that bypasses the cache.
  Result<Statement> prepare_once(std::string_view sql);
  // Runs every statement of `sql` in order, stopping at the first failure.
  Result<void> batch(std::string_view sql);

  // Prepares (cached), binds and runs `sql`; the number of rows changed.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) {
    ORVEL_TRY_ASSIGN(auto st, prepare(sql));
    ORVEL_TRY(st.bind_all_in_place(args...));
    return st.run();
  }

  // Column 0 of the first row as T; none when there is no row.
  template <class T, class... A>
  Result<std::optional<T>> query_optional(std::string_view sql, const A&... args) {
    ORVEL_TRY_ASSIGN(auto st, prepare(sql));
    ORVEL_TRY(st.bind_all_in_place(args...));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return std::optional<T>{};
    ORVEL_TRY_ASSIGN(auto v, st.column<T>(0));
    return std::optional<T>{std::move(v)};
  }

  // Every row of `sql` as columns 0, 1, ...
  template <class... T, class... A>
  Result<std::vector<std::tuple<T...>>> query_rows(std::string_view sql, const A&... args) {
    ORVEL_TRY_ASSIGN(auto st, prepare(sql));
    ORVEL_TRY(st.bind_all_in_place(args...));
    return st.template rows<T...>();
  }

  // Column 0 of the first row as T; no row is the no-row error.
  template <class T, class... A>
  Result<T> query_one(std::string_view sql, const A&... args) {
    ORVEL_TRY_ASSIGN(auto v, query_optional<T>(sql, args...));
    if (!v) return Err(no_row_error());
    return std::move(*v);
  }

  // Whether the schema holds an object (table, index, view or trigger) so named.
  Result<bool> has_object(std::string_view name);
  // Whether `table` has a column so named.
  Result<bool> has_column(std::string_view table, std::string_view column);
  // ALTER TABLE table ADD COLUMN column declaration, unless the column exists.
  Result<void> add_column_if_missing(std::string_view table, std::string_view column,
                                     std::string_view declaration);

  // SQLite's user_version.
  Result<std::int32_t> user_version();

  // The failure `rc` of a call on this connection, with its message.
  Error failure(int rc) const;

 private:
  std::unique_ptr<detail::ConnectionState> state_;
};

// A transaction begun with "BEGIN DEFERRED". Dropped without commit, it rolls
// back (a failing ROLLBACK is ignored).
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // COMMIT; a failed commit is rolled back and answered with the commit's error.
  Result<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace orvel_store
