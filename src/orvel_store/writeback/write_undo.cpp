// Receipts and undo of queued mail actions: a group's jobs read back, and an
// undo that cancels what was not sent yet and queues compensating jobs (in a
// new group of the same account) for what may have reached the provider. An
// undo that writes nothing to the provider is recorded as a group whose jobs
// are final at once, so a receipt's history always shows what became of it.

#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/writeback/write_undo.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "orvel_store/writeback/write_back.hpp"
#include "orvel_store/writeback/write_groups.hpp"

namespace orvel_store {

using orvel_api::mail::ActionFailure;
using orvel_api::mail::Job;

namespace {

constexpr std::int64_t kUndoWindowMs = 86'400'000;

Error undo_refused(orvel_domain::statics::Kept text) {
  return Error(Error::Invalid{text});
}

// Jobs whose outcome is settled, and which an undo leaves alone.
bool settled_state(std::string_view state) {
  return state == "gone" || state == "canceled" || state == "conflict" || state == "rejected" ||
         state == "satisfied";
}

Result<void> set_state(Connection& conn, std::int64_t job, std::string_view state,
                       std::optional<std::string> reason) {
  return done(conn.execute("UPDATE write_job SET state=?2,reason=?3 WHERE j=?1", job, state, reason));
}

// Whether a later live job of a group not undone changes one of the job's
// fields. The compensation of a newer job whose group was undone does not
// count: it only puts back what that newer job changed.
Result<bool> changed_later(Connection& conn, const Job& job) {
  return conn.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM write_job l JOIN write_group g ON g.id=l.op "
      "JOIN write_patch p ON p.j=l.j WHERE g.a=?1 AND l.entry=?2 AND l.j>?3 AND g.undone=0 "
      "AND l.state NOT IN ('canceled','conflict','rejected','gone','satisfied') "
      "AND p.field IN (SELECT field FROM write_patch WHERE j=?3) "
      "AND NOT (l.inverse IS NOT NULL AND l.inverse>?3 AND EXISTS(SELECT 1 FROM write_job x "
      "JOIN write_group xg ON xg.id=x.op WHERE x.j=l.inverse AND xg.undone=1)))",
      job.a, job.entry, job.id);
}

Result<bool> drifted(Connection& conn, const Job& job) {
  if (job.state == "queued") return false;
  for (const auto& [field, before, desired] : job.patches) {
    ORVEL_TRY_ASSIGN(auto now, outbox::value(conn, job.a, job.entry, field, true));
    if (now != desired) return true;
  }
  return false;
}

// Undoes one job into `group`: whether it counts as compensated.
Result<bool> compensate(Connection& conn, std::int64_t group, const Job& job) {
  ORVEL_TRY_ASSIGN(auto later, changed_later(conn, job));
  ORVEL_TRY_ASSIGN(auto exists, conn.query_one<bool>(
                                    "SELECT EXISTS(SELECT 1 FROM entries WHERE a=?1 AND id=?2)",
                                    job.a, job.entry));
  if (!exists) {
    ORVEL_TRY_ASSIGN(auto j, outbox::insert(conn, group, job.entry, job.thread, job.verb, job.dest,
                                            job.id, std::nullopt, {}));
    ORVEL_TRY(set_state(conn, j, "gone", std::nullopt));
    return true;
  }
  bool drift = false;
  if (!later) {
    ORVEL_TRY_ASSIGN(drift, drifted(conn, job));
  }
  if (later || drift) {
    ORVEL_TRY_ASSIGN(auto j, outbox::insert(conn, group, job.entry, job.thread, job.verb, job.dest,
                                            job.id, std::nullopt, {}));
    ORVEL_TRY(set_state(conn, j, "conflict", std::string("undo")));
    return true;
  }
  std::optional<std::int64_t> wait_for;
  if (job.state == "queued") {
    ORVEL_TRY(set_state(conn, job.id, "canceled", std::nullopt));
    ORVEL_TRY(outbox::dirty(conn, job.a, job.thread));
    return false;
  } else if (job.state == "handed" || job.state == "sending" || job.state == "uncertain") {
    // The provider sees the first write before its reversal.
    wait_for = job.id;
  } else if (job.state != "applied" && job.state != "accepted") {
    return Err(undo_refused("cannot undo dependent action"));
  }
  std::vector<outbox::FieldPatch> back;
  for (const auto& [field, before, desired] : job.patches) back.emplace_back(field, desired, before);

  if (job.verb == "trash") {
    const std::string inbox = "box:" + job.a + ":g:l:INBOX";
    std::vector<outbox::FieldPatch> untrash;
    std::vector<outbox::FieldPatch> rest;
    for (auto& p : back) (std::get<0>(p) == inbox ? untrash : rest).push_back(std::move(p));
    ORVEL_TRY_ASSIGN(auto first, outbox::insert(conn, group, job.entry, job.thread, "untrash", "",
                                                job.id, wait_for, untrash));
    if (!rest.empty())
      ORVEL_TRY(outbox::insert(conn, group, job.entry, job.thread, "labels", "", job.id, first, rest));
  } else if (job.verb == "move") {
    auto source = std::ranges::find_if(back, [](const auto& p) { return std::get<2>(p); });
    if (source == back.end() || !std::get<0>(*source).starts_with("box:"))
      return Err(undo_refused("missing move source"));
    const std::string dest = std::get<0>(*source).substr(4);
    ORVEL_TRY(outbox::insert(conn, group, job.entry, job.thread, "move", dest, job.id, wait_for, back));
  } else {
    ORVEL_TRY(outbox::insert(conn, group, job.entry, job.thread, job.verb, job.dest, job.id, wait_for, back));
  }
  ORVEL_TRY(outbox::dirty(conn, job.a, job.thread));
  return true;
}

Result<std::int64_t> new_group(Connection& conn, std::string_view account, std::int64_t now_ms) {
  return conn.query_one<std::int64_t>("INSERT INTO write_group(a,created) VALUES(?1,?2) RETURNING id",
                                      account, now_ms);
}

}  // namespace

namespace outbox {

Result<Job> load_job(Connection& conn, std::int64_t id) {
  ORVEL_TRY_ASSIGN(auto found,
                   (conn.query_rows<std::int64_t, std::string, std::string, std::string, std::string,
                                   std::string, std::string, std::optional<std::int64_t>,
                                   std::optional<std::string>, std::optional<std::string>, bool>(
                       "SELECT j.op,g.a,j.entry,j.thread,j.verb,j.dest,j.state,j.inverse,j.reason,"
                       "(SELECT proof FROM move_witness w WHERE w.j=j.j),"
                       "EXISTS(SELECT 1 FROM write_job x WHERE x.wait_for=j.j AND x.state='waiting') "
                       "FROM write_job j JOIN write_group g ON g.id=j.op WHERE j.j=?1",
                       id)));
  if (found.empty()) return Err(no_row_error());
  auto& row = found.front();
  Job job;
  job.id = id;
  std::optional<std::string> reason;
  std::tie(job.op, job.a, job.entry, job.thread, job.verb, job.dest, job.state, job.inverse, reason,
           job.witness, job.undo_requested) = std::move(row);
  if (reason) {
    if (reason->size() >= 8 && reason->starts_with("rejected")) job.reason = ActionFailure::ServerRejected;
    else if (*reason == "undo") job.reason = ActionFailure::UndoConflict;
    else if (*reason == "state") job.reason = ActionFailure::StateConflict;
    if (reason->size() >= 9 && reason->starts_with("rejected:")) job.detail = reason->substr(9);
  }
  ORVEL_TRY_ASSIGN(auto patches, (conn.query_rows<std::string, bool, bool>(
                                     "SELECT field,before_value,desired FROM write_patch WHERE j=?1 "
                                     "ORDER BY field",
                                     id)));
  for (auto& p : patches) job.patches.push_back(std::move(p));
  return job;
}

}  // namespace outbox

Result<std::vector<Job>> writeback::WriteBack::receipt(std::int64_t group) {
  ORVEL_TRY_ASSIGN(auto ids,
                   conn_.query_rows<std::int64_t>("SELECT j FROM write_job WHERE op=?1 ORDER BY j", group));
  if (ids.empty()) return Err(undo_refused("unknown receipt"));
  std::vector<Job> out;
  out.reserve(ids.size());
  for (auto [j] : ids) {
    ORVEL_TRY_ASSIGN(auto job, outbox::load_job(conn_, j));
    out.push_back(std::move(job));
  }
  return out;
}

Result<std::optional<std::int64_t>> writeback::WriteBack::undo_mail(std::int64_t group, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto jobs, receipt(group));
  for (const auto& job : jobs)
    if (job.inverse) return Err(undo_refused("cannot undo compensation"));
  const std::string account = jobs.front().a;

  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto marked,
                   conn_.execute("UPDATE write_group SET undone=1 WHERE id=?1 AND undone=0 AND created>=?2",
                                 group, now_ms - kUndoWindowMs));
  if (marked == 0) return Err(undo_refused("expired or already undone"));
  ORVEL_TRY_ASSIGN(auto back, new_group(conn_, account, now_ms));
  std::int64_t compensated = 0;
  // Newest first: a later job of the same message is reversed before an
  // earlier one.
  for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) {
    if (settled_state(job->state)) continue;
    ORVEL_TRY_ASSIGN(auto counted, compensate(conn_, back, *job));
    if (counted) ++compensated;
  }
  if (compensated == 0) ORVEL_TRY(conn_.execute("DELETE FROM write_group WHERE id=?1", back));
  ORVEL_TRY(store_.read_model().publish_inner({.index = true}));
  ORVEL_TRY(tx.commit());
  if (compensated == 0) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{back};
}

Result<std::optional<std::int64_t>> writeback::WriteBack::undo_recorded(std::int64_t group, std::int64_t now_ms,
                                                         std::optional<std::string_view> refusal) {
  ORVEL_TRY_ASSIGN(auto jobs, receipt(group));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto record, new_group(conn_, jobs.front().a, now_ms));
  std::optional<std::string> reason;
  if (refusal) reason = "rejected:" + std::string(*refusal);
  std::int64_t recorded = 0;
  for (const auto& job : jobs) {
    if (job.inverse) continue;
    const bool chosen = refusal ? (job.state != "gone" && job.state != "canceled" &&
                                   job.state != "conflict" && job.state != "rejected")
                                : job.state == "canceled";
    if (!chosen) continue;
    ORVEL_TRY_ASSIGN(auto j, outbox::insert(conn_, record, job.entry, job.thread, job.verb, job.dest,
                                            job.id, std::nullopt, {}));
    ORVEL_TRY(set_state(conn_, j, refusal ? "rejected" : "satisfied", reason));
    ++recorded;
  }
  if (recorded == 0) ORVEL_TRY(conn_.execute("DELETE FROM write_group WHERE id=?1", record));
  ORVEL_TRY(store_.read_model().publish_inner({.index = true}));
  ORVEL_TRY(tx.commit());
  if (recorded == 0) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{record};
}

}  // namespace orvel_store
