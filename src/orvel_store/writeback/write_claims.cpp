// Which queued writes an account may send now, which of them travel in one
// provider request, their claims, and what their outcomes leave behind.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/echo.hpp"
#include "orvel_store/imap.hpp"
#include "orvel_store/outbox.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_store/writeback/write_groups.hpp"
#include "orvel_store/writeback/write_undo.hpp"

namespace orvel_store {

using orvel_api::mail::Job;

namespace claims_detail {

// A job may go out only when no earlier job of the same message is still
// live, so one message's writes reach the server in queue order.
constexpr std::string_view kNoEarlierLive =
    "NOT EXISTS(SELECT 1 FROM write_job p JOIN write_group pg ON pg.id=p.op WHERE pg.a=g.a AND "
    "p.entry=j.entry AND p.j<j.j AND p.state IN "
    "('uncertain','sending','waiting','queued','handed'))";

// The oldest job of account ?1 past ?2 that the account may write now.
const std::string kNextWrite =
    std::string(
        "SELECT j.j FROM write_job j JOIN write_group g ON g.id=j.op JOIN accounts ac ON ac.id=g.a "
        "WHERE g.a=?1 AND j.j>?2 AND j.state IN ('queued','uncertain') "
        "AND ((ac.kind='google' AND EXISTS(SELECT 1 FROM modify_grant m WHERE m.a=ac.id AND "
        "m.enabled)) "
        "OR (ac.kind='imap' AND EXISTS(SELECT 1 FROM write_policy w WHERE w.a=ac.id))) "
        // On an IMAP account that files by labels, a stored message still
        // named after its folder is not written back.
        "AND NOT (ac.kind='imap' AND ac.filing='labels' AND "
        "substr(j.entry,1,length(ac.id)+5)=ac.id||':box:' AND "
        "EXISTS(SELECT 1 FROM entries e WHERE e.a=ac.id AND e.id=j.entry)) AND ") +
    std::string(kNoEarlierLive) + " ORDER BY j.j LIMIT 1";

// Jobs of account ?1 with verb ?2 that could go out now, at most ?3.
const std::string kCandidates =
    std::string(
        "SELECT j.j FROM write_job j JOIN write_group g ON g.id=j.op WHERE g.a=?1 AND j.verb=?2 "
        "AND j.state IN ('queued','uncertain') AND ") +
    std::string(kNoEarlierLive) + " ORDER BY j.j LIMIT ?3";

// Waiting jobs whose predecessor ended without being written follow it.
constexpr std::string_view kCancelSweep =
    "UPDATE write_job SET state='canceled' WHERE state='waiting' AND wait_for IN (SELECT j FROM "
    "write_job WHERE state IN ('canceled','gone','conflict','rejected','satisfied'))";

constexpr std::string_view kUnconfirmedCopy =
    "Copied, but this server couldn't confirm it, so the original was left where it was";

bool batchable_verb(std::string_view verb, bool google) {
  if (google) return verb == "flag" || verb == "labels" || verb == "trash" || verb == "untrash";
  return verb == "flag" || verb == "move";
}

bool batchable_field(std::string_view field) {
  return field == "unread" || field == "starred" || field.starts_with("box:");
}

// The (field, desired) pairs of a job's patches, sorted.
std::vector<std::pair<std::string, bool>> patch_shape(const Job& job) {
  std::vector<std::pair<std::string, bool>> shape;
  shape.reserve(job.patches.size());
  for (const auto& [field, before, desired] : job.patches) shape.emplace_back(field, desired);
  std::ranges::sort(shape);
  return shape;
}

// An IMAP entry id ends in two numbers; what comes before them names the
// folder. None for an id with fewer than two colons.
std::optional<std::string_view> folder_part(std::string_view entry) {
  const auto last = entry.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto second = entry.rfind(':', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  return entry.substr(0, second);
}

// The state waiting jobs take when the job they wait for ended in `outcome`.
std::string_view released_state(std::string_view outcome) {
  if (outcome == "applied") return "queued";
  if (outcome == "satisfied" || outcome == "canceled") return "canceled";
  return "conflict";
}

// Releases the waiting jobs whose `wait_for` is among `waited_on`, an SQL
// set over parameter ?1.
template <class Ids>
Result<void> release(Connection& conn, std::string_view waited_on, const Ids& ids,
                     std::string_view outcome) {
  const std::string_view state = released_state(outcome);
  return done(conn.execute(
      "UPDATE write_job SET state=?2,reason=CASE WHEN ?2='conflict' THEN 'undo' END WHERE "
      "state='waiting' AND wait_for IN " +
          std::string(waited_on),
      ids, state));
}

Result<void> cancel_sweep(Connection& conn) {
  for (;;) {
    ORVEL_TRY_ASSIGN(auto changed, conn.execute(kCancelSweep));
    if (changed == 0) return {};
  }
}

Result<bool> claimed_now(Connection& conn, const Job& job) {
  ORVEL_TRY_ASSIGN(auto moved,
                   conn.execute("UPDATE write_job SET state='sending' WHERE j=?1 AND state=?2",
                                job.id, job.state));
  return moved == 1;
}

// Records one outcome of `job` as loaded inside the caller's transaction:
// the job's row, the local state it leaves, a new id of the message, and with
// `cascade` the jobs waiting on it. False, with nothing changed, when the job
// is no longer in flight or queued.
Result<bool> finish_in(Connection& conn, const Job& job, std::string_view outcome,
                       const std::optional<std::string>& replacement,
                       const std::optional<std::string>& detail, bool cascade) {
  std::string word(outcome);
  std::optional<std::string> shown = detail;
  if (word == "copied-unconfirmed") {
    word = "conflict";
    shown = std::string(kUnconfirmedCopy);
  }
  if (word == "conflict" && shown) word = "rejected";

  ORVEL_TRY_ASSIGN(auto stored, conn.query_optional<std::string>(
                                    "SELECT state FROM write_job WHERE j=?1", job.id));
  // An outcome that arrives after an undo canceled the job, or after it was
  // already finished, is dropped.
  if (!stored || (*stored != "sending" && *stored != "uncertain" && *stored != "queued"))
    return false;

  std::string working = job.entry;
  if (replacement) {
    // A copy that a sync brought in first gives way to the message itself.
    ORVEL_TRY_ASSIGN(auto taken,
                     conn.query_optional<std::string>(
                         "SELECT conversation FROM entries WHERE a=?1 AND id=?2 AND id!=?3", job.a,
                         *replacement, job.entry));
    if (taken) {
      ORVEL_TRY(conn.execute("DELETE FROM entries WHERE a=?1 AND id=?2", job.a, *replacement));
      // What the copy kept under its id would clash with the message's own rows.
      ORVEL_TRY(outbox::forget_loose_rows(conn, job.a, *replacement));
      ORVEL_TRY(imap::refresh_group(conn, job.a, *taken));
      ORVEL_TRY(outbox::dirty(conn, job.a, *taken));
    }
    ORVEL_TRY(outbox::rebind(conn, job.a, job.entry, *replacement));
    ORVEL_TRY(conn.execute("UPDATE write_origin SET replacement=?2 WHERE local_j=?1", job.id,
                           *replacement));
    working = *replacement;
  }

  if (word == "applied" || word == "satisfied") {
    const std::int64_t now = echo::now_ms();
    for (const auto& [field, before, desired] : job.patches) {
      ORVEL_TRY(outbox::assign(conn, job.a, working, field, desired));
      ORVEL_TRY(echo::expect_label(conn, job.a, working, job.id, field, desired, now));
    }
  }

  std::optional<std::string> reason;
  if (word == "rejected" && shown)
    reason = "rejected:" + *shown;
  else if (word == "conflict")
    reason = job.inverse ? "undo" : "state";
  ORVEL_TRY(
      conn.execute("UPDATE write_job SET state=?2,reason=?3 WHERE j=?1", job.id, word, reason));

  if (word == "gone") {
    ORVEL_TRY(conn.execute("DELETE FROM entries WHERE a=?1 AND id=?2", job.a, working));
    ORVEL_TRY(imap::refresh_group(conn, job.a, job.thread));
  }

  if (cascade) {
    if (word != "uncertain") {
      ORVEL_TRY(release(conn, "(?1)", job.id, word));
    }
    ORVEL_TRY(cancel_sweep(conn));
  }
  ORVEL_TRY(outbox::dirty(conn, job.a, job.thread));
  return true;
}

}  // namespace claims_detail

namespace claims = claims_detail;

Result<std::optional<Job>> writeback::WriteBack::next_write(std::string_view account, std::int64_t after) {
  ORVEL_TRY_ASSIGN(auto id, conn_.query_optional<std::int64_t>(claims::kNextWrite, account, after));
  if (!id) return std::optional<Job>{};
  ORVEL_TRY_ASSIGN(auto job, outbox::load_job(conn_, *id));
  return std::optional<Job>(std::move(job));
}

Result<std::vector<Job>> writeback::WriteBack::next_batch(std::string_view account, std::size_t limit) {
  std::vector<Job> batch;
  if (limit == 0) return batch;
  ORVEL_TRY_ASSIGN(auto lead, next_write(account, 0));
  if (!lead) return batch;
  ORVEL_TRY_ASSIGN(auto google_list, store_.account_book().google_accounts());
  const bool google =
      std::ranges::any_of(google_list, [&](const auto& g) { return g.a == account; });
  if (!claims::batchable_verb(lead->verb, google)) return batch;
  // Moves left in doubt with their witnesses travel together too: they are
  // looked for at their destination as one batch.
  const auto in_doubt = [](const Job& job) { return job.verb == "move" && job.state == "uncertain"; };
  const bool witnessed = lead->witness.has_value();
  if (witnessed && !in_doubt(*lead)) return batch;
  for (const auto& [field, before, desired] : lead->patches)
    if (!claims::batchable_field(field)) return batch;

  const auto shape = claims::patch_shape(*lead);
  const auto folder = claims::folder_part(lead->entry);
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  const auto wanted = static_cast<std::int64_t>(limit > kMax / 4 ? kMax : limit * 4);
  ORVEL_TRY_ASSIGN(auto candidates, conn_.query_rows<std::int64_t>(claims::kCandidates, account,
                                                                   lead->verb, wanted));
  for (const auto& [id] : candidates) {
    if (batch.size() >= limit) break;
    ORVEL_TRY_ASSIGN(auto job, outbox::load_job(conn_, id));
    if (job.verb != lead->verb || job.witness.has_value() != witnessed ||
        job.inverse.has_value() != lead->inverse.has_value())
      continue;
    if (witnessed && !in_doubt(job)) continue;
    if (!google && claims::folder_part(job.entry) != folder) continue;
    if (claims::patch_shape(job) != shape) continue;
    batch.push_back(std::move(job));
  }
  return batch;
}

Result<void> writeback::WriteBack::requeue_unmoved(const std::vector<std::int64_t>& jobs) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  for (const std::int64_t j : jobs) {
    ORVEL_TRY_ASSIGN(auto changed,
                     conn_.execute("UPDATE write_job SET state='queued' WHERE j=?1 AND state='uncertain'", j));
    if (changed == 1) ORVEL_TRY(conn_.execute("DELETE FROM move_witness WHERE j=?1", j));
  }
  return tx.commit();
}

Result<std::vector<Job>> writeback::WriteBack::claim_batch(const std::vector<Job>& jobs) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  std::vector<Job> claimed;
  for (const auto& job : jobs) {
    ORVEL_TRY_ASSIGN(auto ok, claims::claimed_now(conn_, job));
    if (ok) claimed.push_back(job);
  }
  ORVEL_TRY(tx.commit());
  return claimed;
}

Result<void> writeback::WriteBack::finish_write(const Job& job, std::string_view outcome,
                                 const std::optional<std::string>& replacement) {
  const std::optional<std::string> no_detail;
  return finish_write_reason(job, outcome, replacement, no_detail);
}

Result<void> writeback::WriteBack::finish_write_reason(const Job& job, std::string_view outcome,
                                        const std::optional<std::string>& replacement,
                                        const std::optional<std::string>& detail) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto changed, claims::finish_in(conn_, job, outcome, replacement, detail, true));
  if (changed) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> writeback::WriteBack::finish_each(
    const std::vector<std::tuple<Job, std::string, std::optional<std::string>>>& outcomes) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  const std::optional<std::string> no_detail;
  for (const auto& [job, outcome, replacement] : outcomes)
    ORVEL_TRY(claims::finish_in(conn_, job, outcome, replacement, no_detail, true));
  ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> writeback::WriteBack::finish_batch(const std::vector<Job>& jobs, std::string_view outcome,
                                 const std::optional<std::string>& detail) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  const std::optional<std::string> no_replacement;
  std::string ids = "[";
  for (const auto& job : jobs) {
    ORVEL_TRY(claims::finish_in(conn_, job, outcome, no_replacement, detail, false));
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(job.id);
  }
  ids += ']';
  // Every job's waiting followers are released, also those of a job the
  // finish left alone.
  ORVEL_TRY(claims::release(conn_, "(SELECT value FROM json_each(?1))", ids, outcome));
  ORVEL_TRY(claims::cancel_sweep(conn_));
  ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<std::vector<Job>> writeback::WriteBack::sending_jobs(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto ids, conn_.query_rows<std::int64_t>(
                                 "SELECT j.j FROM write_job j JOIN write_group g ON g.id=j.op "
                                 "WHERE g.a=?1 AND j.state='sending' ORDER BY j.j",
                                 account));
  std::vector<Job> jobs;
  jobs.reserve(ids.size());
  for (const auto& [id] : ids) {
    ORVEL_TRY_ASSIGN(auto job, outbox::load_job(conn_, id));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

Result<Job> writeback::WriteBack::job(std::int64_t id) {
  return outbox::load_job(conn_, id);
}

Result<std::int64_t> writeback::WriteBack::job_created(const Job& job) {
  return conn_.query_one<std::int64_t>("SELECT created FROM write_group WHERE id=?1", job.op);
}

Result<std::vector<std::string>> writeback::WriteBack::own_recent_writes(std::string_view account,
                                                          std::int64_t since_ms) {
  ORVEL_TRY_ASSIGN(auto found, conn_.query_rows<std::string>(
                                   "SELECT DISTINCT j.entry FROM write_job j JOIN write_group g ON "
                                   "g.id=j.op WHERE g.a=?1 AND j.state IN ('applied','accepted') "
                                   "AND g.created>=?2 ORDER BY j.entry",
                                   account, since_ms));
  std::vector<std::string> entries;
  entries.reserve(found.size());
  for (auto& [entry] : found) entries.push_back(std::move(entry));
  return entries;
}

Result<std::optional<std::int64_t>> writeback::WriteBack::last_sync_ms(std::string_view account) {
  return conn_.query_optional<std::int64_t>("SELECT at_ms FROM account_sync_time WHERE a=?1",
                                            account);
}

Result<bool> writeback::WriteBack::mail_pending(std::string_view account) {
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM write_job j JOIN write_group g ON g.id=j.op WHERE g.a=?1 AND "
      "j.state IN ('queued','handed','sending','uncertain','waiting','accepted'))",
      account);
}

Result<std::vector<std::string>> writeback::WriteBack::labels_due(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto found,
                   conn_.query_rows<std::string>(
                       "SELECT DISTINCT entry FROM label_due WHERE a=?1 ORDER BY entry", account));
  std::vector<std::string> entries;
  entries.reserve(found.size());
  for (auto& [entry] : found) entries.push_back(std::move(entry));
  return entries;
}

}  // namespace orvel_store
