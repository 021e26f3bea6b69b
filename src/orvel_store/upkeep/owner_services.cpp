// The owner's services: the outgoing feed, held sends and draft cleanups,
// move witnesses and write claims, outgoing blobs, the new-mail feed's
// newest number and start, and the watcher's events of changed sync trouble.

#include "orvel_store/upkeep/owner_upkeep.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <limits>

#include "orvel_store/echo.hpp"
#include "orvel_store/outbox.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

namespace fs = std::filesystem;
using orvel_api::mail::OutgoingChange;
using owner_services::Patch;
using owner_services::Witness;

namespace {

// Cleanups due this close are pushed back together, so that the owner's next
// deadline for the account lies this far ahead.
constexpr std::int64_t kDeferMs = 9000;
// A temporary blob this old is left over from a write that never finished.
constexpr std::int64_t kStaleTmpSeconds = 3601;

// The database's clock in milliseconds. SQLite before 3.42 knows no 'subsec'
// and would give NULL, so older libraries get the same value from julianday.
std::string_view db_clock_sql() {
  return sqlite3_libversion_number() >= 3042000
             ? "SELECT CAST(unixepoch('subsec')*1000 AS INTEGER)"
             : "SELECT CAST((julianday('now')-2440587.5)*86400000 AS INTEGER)";
}

// The feed lives in the temp schema, so that only the owner's connection
// records, and a submission changed twice between takes is one row.
constexpr std::string_view kOutgoingFeed = R"sql(
CREATE TEMP TABLE IF NOT EXISTS outgoing_delta(id INTEGER PRIMARY KEY,a TEXT,state TEXT,filing TEXT);
CREATE TEMP TRIGGER IF NOT EXISTS outgoing_insert AFTER INSERT ON main.submission BEGIN INSERT OR REPLACE INTO outgoing_delta(id,a,state,filing) VALUES(new.id,new.a,new.state,new.filing); END;
CREATE TEMP TRIGGER IF NOT EXISTS outgoing_update AFTER UPDATE OF state,filing,confirmed,thread ON main.submission WHEN old.state!=new.state OR old.filing!=new.filing OR old.confirmed!=new.confirmed OR old.thread IS NOT new.thread BEGIN INSERT OR REPLACE INTO outgoing_delta(id,a,state,filing) VALUES(new.id,new.a,new.state,new.filing); END;
CREATE TEMP TRIGGER IF NOT EXISTS outgoing_delete AFTER DELETE ON main.submission BEGIN INSERT OR REPLACE INTO outgoing_delta(id,a,state,filing) VALUES(old.id,old.a,'removed',old.filing); END;
)sql";

}  // namespace

Result<void> upkeep::OwnerUpkeep::watch_outgoing() {
  return conn_.batch(kOutgoingFeed);
}

Result<std::vector<OutgoingChange>> upkeep::OwnerUpkeep::take_outgoing_changes() {
  Connection& conn = conn_;
  std::vector<OutgoingChange> changes;
  {
    ORVEL_TRY_ASSIGN(auto st,
                     conn.prepare("SELECT id,a,state,filing FROM outgoing_delta ORDER BY id"));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto row, (st.row<std::int64_t, std::string, std::string, std::string>()));
      auto& [id, account, state, filing] = row;
      changes.push_back(OutgoingChange{id, std::move(account), std::move(state), std::move(filing),
                                       std::nullopt});
    }
  }
  if (changes.empty()) return changes;
  ORVEL_TRY(conn.execute("DELETE FROM outgoing_delta"));
  return changes;
}

Result<std::optional<std::int64_t>> upkeep::OwnerUpkeep::next_hold(std::string_view account) {
  return conn_.query_one<std::optional<std::int64_t>>(
      "SELECT min(due) FROM submission WHERE a=?1 AND state='held'", account);
}

Result<std::optional<std::int64_t>> upkeep::OwnerUpkeep::draft_cleanup_next(std::string_view account) {
  return conn_.query_one<std::optional<std::int64_t>>(
      "SELECT min(due) FROM draft_cleanup WHERE a=?1 AND after_op IS NULL", account);
}

Result<void> upkeep::OwnerUpkeep::draft_cleanup_defer(std::string_view account) {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto now, conn.query_one<std::int64_t>(db_clock_sql()));
  std::int64_t later = 0;
  if (__builtin_add_overflow(now, kDeferMs, &later))
    later = std::numeric_limits<std::int64_t>::max();
  ORVEL_TRY(
      conn.execute("UPDATE draft_cleanup SET due=?2 WHERE a=?1 AND after_op IS NULL AND due<=?2",
                   account, later));
  return {};
}

Result<void> upkeep::OwnerUpkeep::set_witnesses(const std::vector<Witness>& witnesses) {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  for (const auto& [j, proof] : witnesses) {
    ORVEL_TRY(conn.execute("INSERT OR REPLACE INTO move_witness(j,proof) VALUES(?1,?2)", j, proof));
  }
  return tx.commit();
}

Result<bool> upkeep::OwnerUpkeep::claim(const orvel_api::mail::Job& job, const std::vector<Patch>& patches,
                          const std::optional<std::string>& witness) {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  ORVEL_TRY_ASSIGN(auto moved,
                   conn.execute("UPDATE write_job SET state='sending' WHERE j=?1 AND state=?2",
                                job.id, job.state));
  if (moved != 1) return false;  // the dropped transaction rolls back

  if (witness) {
    ORVEL_TRY(conn.execute("INSERT OR REPLACE INTO move_witness(j,proof) VALUES(?1,?2)", job.id,
                           *witness));
  }

  // A job back from "uncertain" may already have reached the server as
  // stored, so only a fresh one takes the task's patch list.
  if (job.state == "queued") {
    const std::int64_t now = echo::now_ms();
    for (const auto& [field, before, desired] : job.patches) {
      bool kept = false;
      for (const auto& p : patches) kept = kept || std::get<0>(p) == field;
      if (kept) continue;
      ORVEL_TRY(outbox::assign(conn, job.a, job.entry, field, desired));
      ORVEL_TRY(echo::expect_label(conn, job.a, job.entry, job.id, field, desired, now));
    }
    ORVEL_TRY(conn.execute("DELETE FROM write_patch WHERE j=?1", job.id));
    for (const auto& [field, before, desired] : patches) {
      ORVEL_TRY(
          conn.execute("INSERT INTO write_patch(j,field,before_value,desired) VALUES(?1,?2,?3,?4)",
                       job.id, field, before, desired));
    }
  }
  ORVEL_TRY(tx.commit());
  return true;
}

Result<std::set<std::string, std::less<>>> upkeep::OwnerUpkeep::referenced_blobs() {
  constexpr std::string_view kQueries[] = {
      "SELECT json_extract(a.value,'$.blob') FROM compose_draft t, json_each(t.data, "
      "'$.attachments') a",
      "SELECT json_extract(a.value,'$.blob') FROM discarded_draft t, json_each(t.data, "
      "'$.attachments') a",
      "SELECT json_extract(a.value,'$.blob') FROM submission t, json_each(t.draft, "
      "'$.attachments') a WHERE t.state NOT IN ('accepted','canceled','rejected')",
  };
  std::set<std::string, std::less<>> wanted;
  for (std::string_view sql : kQueries) {
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare(sql));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto blob, st.column<std::optional<std::string>>(0));
      if (blob) wanted.insert(std::move(*blob));
    }
  }
  return wanted;
}

Result<std::uint64_t> upkeep::OwnerUpkeep::collect_blobs(const fs::path& dir) {
  ORVEL_TRY_ASSIGN(auto wanted, referenced_blobs());

  std::error_code ec;
  fs::directory_iterator it(dir / "outgoing-blobs", ec);
  if (ec) return std::uint64_t{0};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    struct stat meta {};
    if (::lstat(path.c_str(), &meta) != 0) continue;  // unreadable metadata: kept
    if (name.starts_with("tmp-")) {
      const std::int64_t age_ns =
          (static_cast<std::int64_t>(now.tv_sec) - meta.st_mtim.tv_sec) * 1000000000 +
          (now.tv_nsec - meta.st_mtim.tv_nsec);
      if (age_ns < 0 || age_ns / 1000000000 < kStaleTmpSeconds) continue;
    } else if (wanted.contains(name)) {
      continue;
    }
    // unlink never removes a folder that happens to sit there.
    if (::unlink(path.c_str()) == 0) removed += static_cast<std::uint64_t>(meta.st_size);
  }
  return removed;
}

Result<std::int64_t> upkeep::OwnerUpkeep::newest_arrival() {
  return conn_.query_one<std::int64_t>("SELECT coalesce(max(seq),0) FROM arrival");
}

Result<void> upkeep::OwnerUpkeep::arrivals_from(std::string_view account, std::int64_t now_ms) {
  ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO arrival_base VALUES(?1,?2)", account, now_ms));
  return {};
}

Result<void> upkeep::OwnerUpkeep::note_sync_outcome(std::string_view account, std::optional<std::string_view> trouble) {
  constexpr std::string_view kRecovered = "recovered";
  const std::string_view outcome = trouble ? *trouble : kRecovered;
  // Only a change of the account's trouble is an event: the first failure,
  // another failure, or the recovery after one.
  ORVEL_TRY(conn_.execute("INSERT INTO watcher_event(a,kind,detail) SELECT ?1,'account.trouble',?2 WHERE "
                          "coalesce((SELECT detail FROM watcher_event WHERE a=?1 AND kind='account.trouble' ORDER BY "
                          "seq DESC LIMIT 1),?3) IS NOT ?2",
                          account, outcome, kRecovered));
  return {};
}

}  // namespace orvel_store
