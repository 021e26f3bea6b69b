#include "orvel_store/error.hpp"

#include <execinfo.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <system_error>

#include "orvel_api/fault_client.hpp"
#include "orvel_api/state.hpp"

namespace orvel_store {

using orvel_api::fault::Fault;
using orvel_source::FailureKind;

Error Error::io(int errno_value) {
  return io(errno_value, std::generic_category().message(errno_value));
}

Error Error::io(int errno_value, std::string text) {
  return Io{IoError{errno_value, std::move(text)}};
}

Error Error::sql(int code, std::string message) {
  if (message.empty()) message = sqlite3_errstr(code);
  return Sql{SqlError{code, std::move(message)}};
}

Error Error::sql(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  return sql(code, message ? message : "");
}

std::string Error::message() const {
  struct Text {
    std::string operator()(const Busy&) const { return "profile already has a writer"; }
    std::string operator()(const Invalid& i) const { return i.value.str(); }
    std::string operator()(const Io& i) const { return "profile I/O: " + i.value.text; }
    std::string operator()(const Sql& s) const { return "SQLite: " + s.value.message; }
  };
  return std::visit(Text{}, v);
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.message();
}

namespace {

void echo_error(const Error& error) {
  const char* debug = std::getenv("ORVEL_DEBUG_STORE_ERRORS");
  if (!debug) return;
  // One write, so that lines of concurrent threads do not interleave.
  const std::string line = "store error: " + error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (std::string_view(debug) == "trace") {
    void* frames[64];
    const int n = backtrace(frames, 64);
    std::fflush(stderr);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::fputc('\n', stderr);
  }
}

// Refusal texts that clients must tell apart, compared whole.
Fault from_invalid(std::string_view text) {
  namespace reasons = orvel_source::reasons;
  struct Known {
    std::string_view text;
    FailureKind kind;
    Kept reason;
  };
  static constexpr Known kKnown[] = {
      {"from gone", FailureKind::Permission, reasons::kFromGone},
      {"from not verified", FailureKind::Permission, "fromNotVerified"},
      {"no trash folder", FailureKind::Permission, "noTrashFolder"},
      {"no archive folder", FailureKind::Permission, "noArchiveFolder"},
      {"source not writable", FailureKind::Permission, reasons::kActionUnavailable},
      {"folder not writable", FailureKind::Permission, reasons::kActionUnavailable},
      {"action not available", FailureKind::Permission, reasons::kActionUnavailable},
      {"filing not available", FailureKind::Permission, reasons::kActionUnavailable},
      {"archive in spam", FailureKind::InvalidRequest, "archiveInSpam"},
      {"archive in trash", FailureKind::InvalidRequest, "archiveInTrash"},
      {"already in trash", FailureKind::InvalidRequest, "alreadyInTrash"},
      {"hydrate original first", FailureKind::InvalidRequest, reasons::kHydrateOriginal},
  };
  if (text == "stale draft" || text == "pending server binding") return Fault::Stale{};
  for (const auto& k : kKnown) {
    if (k.text == text) return orvel_api::fault::client_fault(k.kind, k.reason);
  }
  return Fault::Invalid{};
}

}  // namespace

Fault to_fault(const Error& error) {
  echo_error(error);
  struct Convert {
    Fault operator()(const Error::Busy&) const { return Fault::Busy{}; }
    Fault operator()(const Error::Invalid& i) const { return from_invalid(i.value); }
    Fault operator()(const Error::Io& i) const {
      if (i.value.code == ENOSPC) orvel_api::state::DISK_FULL = true;
      return Fault::Storage{};
    }
    Fault operator()(const Error::Sql& s) const {
      const int primary = s.value.primary();
      if (primary == SQLITE_FULL) orvel_api::state::DISK_FULL = true;
      if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) orvel_api::state::note_damage();
      return Fault::Storage{};
    }
  };
  return std::visit(Convert{}, error.v);
}

}  // namespace orvel_store
