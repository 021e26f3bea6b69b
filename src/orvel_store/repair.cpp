// The two stages a writable open adds for a database in doubt (check and
// repair before opening, recording the report after the schema steps) and the
// repair of a store already open.

#include <fstream>

#include "orvel_core/json/json.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace fs = std::filesystem;

namespace salvage::detail {

namespace {

bool is_damage(const Error& e) {
  const auto* sql = std::get_if<Error::Sql>(&e.v);
  return sql && (sql->value.primary() == SQLITE_CORRUPT || sql->value.primary() == SQLITE_NOTADB);
}

// Another connection kept the file past the wait: the repair may well succeed
// once it lets go, so this is not a verdict on the file.
bool is_busy(const Error& e) {
  const auto* sql = std::get_if<Error::Sql>(&e.v);
  return sql && (sql->value.primary() == SQLITE_BUSY || sql->value.primary() == SQLITE_LOCKED);
}

// The quick check's verdict: false only for a damaged file (a result other
// than "ok", or SQLite finding it corrupt or not a database). A file that is
// merely busy past the timeout, or unreadable for another reason, is that
// failure: it says nothing about the data and must not set off a repair.
Result<bool> quick_verdict(Connection& conn) {
  auto text = conn.query_optional<std::string>("PRAGMA quick_check(1)");
  if (!text) {
    if (is_damage(text.error())) return false;
    return Err(std::move(text).error());
  }
  return *text == "ok";
}

}  // namespace

Result<std::optional<Repair>> check_before_open(const fs::path& dir, std::optional<Repair> given) {
  std::optional<Repair> held = std::move(given);
  if (!held && check_due(dir)) {
    bool passed = false;
    {
      ORVEL_TRY_ASSIGN(auto conn,
                       Connection::open(orvel_platform::long_path(dir / "orvel.sqlite").native(),
                                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
      // Another process (a reader, or a writer's last checkpoint) may hold
      // the file for a moment.
      if (int rc = sqlite3_busy_timeout(conn.get(), 2000); rc != SQLITE_OK)
        return Err(conn.failure(rc));
      ORVEL_TRY_ASSIGN(auto verdict, quick_verdict(conn));
      passed = verdict;
    }
    if (passed) {
      std::ofstream(orvel_platform::long_path(dir / "last-check"), std::ios::trunc);
      std::error_code ec;
      fs::remove(orvel_platform::long_path(dir / "check-on-open"), ec);
    } else {
      auto fixed = repair(dir);
      if (!fixed) {
        if (is_busy(fixed.error())) return Err(std::move(fixed).error());
        mark_failed(dir, fixed.error());
        return Err(Error(Error::Invalid{"profileUnrepairable"}));
      }
      held = std::move(*fixed);
    }
  }
  std::error_code ec;
  fs::remove(orvel_platform::long_path(dir / "repair-failed"), ec);
  return held;
}

Result<void> record_repair(Connection& conn, const Repair& report) {
  std::string json;
  try {
    json = orvel_core::json::to_text(report);
  } catch (...) {
    return Err(Error(Error::Invalid{"repair report"}));
  }
  ORVEL_TRY(conn.execute("INSERT OR REPLACE INTO profile_repair(at_ms,report) VALUES(?1,?2)",
                         report.at_ms, json));
  return {};
}

}  // namespace salvage::detail

Result<orvel_api::mail::Repair> Store::repair_in_place(const fs::path& dir) {
  if (!lock_) return Err(Error(Error::Invalid{"not the writer"}));
  std::optional<LockFile> lock = std::move(lock_);
  lock_.reset();
  // Nothing of this store may keep the file open while it is rebuilt.
  ORVEL_TRY_ASSIGN(auto memory,
                   Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  conn_ = std::move(memory);

  auto fixed = salvage::repair(dir);
  if (!fixed) {
    salvage::mark_failed(dir, fixed.error());
    return Err(Error(Error::Invalid{"profileUnrepairable"}));
  }
  ORVEL_TRY_ASSIGN(auto reopened, open_with(dir, true, std::move(lock), *fixed));
  *this = std::move(reopened);
  return std::move(*fixed);
}

}  // namespace orvel_store
