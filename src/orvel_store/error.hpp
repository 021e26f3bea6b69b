#pragma once

// The one failure of every store operation, and its conversion into a Fault
// where a store failure leaves the store as an answer.

#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_api/fault.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_domain/statics.hpp"

struct sqlite3;

namespace orvel_store {

using orvel_domain::statics::Kept;

// A failed system call on the profile's files.
struct IoError {
  int code = 0;      // errno
  std::string text;  // the system's words for it, or the caller's
  bool operator==(const IoError&) const = default;
};
ORVEL_RECORD(IoError, code, text)

// A failed SQLite call.
struct SqlError {
  int code = 0;         // SQLite result code, extended when known
  std::string message;  // SQLite's words for it
  int primary() const noexcept { return code & 0xff; }
  bool operator==(const SqlError&) const = default;
};
ORVEL_RECORD(SqlError, code, message)

struct Error {
  struct Busy {  // another writer holds the profile
    static constexpr std::string_view tag = "Busy";
    bool operator==(const Busy&) const = default;
  };
  struct Invalid {  // a refused request; to_fault recognises some texts
    static constexpr std::string_view tag = "Invalid";
    Kept value;
    bool operator==(const Invalid&) const = default;
  };
  struct Io {
    static constexpr std::string_view tag = "Io";
    IoError value;
    bool operator==(const Io&) const = default;
  };
  struct Sql {
    static constexpr std::string_view tag = "Sql";
    SqlError value;
    bool operator==(const Sql&) const = default;
  };

  using Variant = std::variant<Busy, Invalid, Io, Sql>;
  Variant v;

  template <class A>
  requires std::is_constructible_v<Variant, A&&> Error(A&& a) : v(std::forward<A>(a)) {}

  // An I/O failure with the system's text for `errno_value`.
  static Error io(int errno_value);
  static Error io(int errno_value, std::string text);
  // A SQLite failure; an empty message takes SQLite's text for the code.
  static Error sql(int code, std::string message);
  // The failure `code` of a call on `db`, with the connection's message
  // (db may be null, e.g. when opening failed to allocate).
  static Error sql(sqlite3* db, int code);

  // The text for logs and people: the Invalid text as it stands,
  // "profile already has a writer", "profile I/O: ..." or "SQLite: ...".
  std::string message() const;

  bool operator==(const Error&) const = default;
};
ORVEL_SUM(Error)

std::ostream& operator<<(std::ostream& os, const Error& e);

// The fault of a store failure: Busy, Storage for SQL and I/O, and by its text
// Stale, Invalid or a client Provider fault for Invalid. On the way it sets
// DISK_FULL for a full disk and notes damage for a corrupt database, and
// echoes the failure to stderr when ORVEL_DEBUG_STORE_ERRORS is set ("trace"
// adds a backtrace). Never fails; any thread.
orvel_api::fault::Fault to_fault(const Error& error);

}  // namespace orvel_store
