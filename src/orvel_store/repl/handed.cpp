// Write jobs handed between the servers of a mesh. A follower picks its
// queued jobs for the account's lead, marks them handed once they went out,
// and takes them back when a hand-off fails or a new term begins. The lead
// checks each batch and copies it into its own write-back queue, remembering
// where every copy came from, and gives back the copies it has not started
// when it stops leading.

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/repl/replication.hpp"

namespace orvel_store::repl {

namespace {

constexpr std::string_view kMarkHanded =
    "UPDATE write_job SET state='handed' WHERE j=?1 AND state IN('queued','waiting')\n"
    "                 AND NOT EXISTS(SELECT 1 FROM handed_term h WHERE h.j=?1 AND (h.term>?2 OR (h.term=?2 AND "
    "h.returned)))";

constexpr std::string_view kCopyJob =
    "INSERT INTO write_job(op,entry,thread,verb,dest,inverse,wait_for,state) VALUES(?1,?2,?3,?4,?5,?6,?7,CASE "
    "(SELECT state FROM write_job WHERE j=?7) WHEN 'applied' THEN 'queued' WHEN 'satisfied' THEN 'canceled' WHEN "
    "'canceled' THEN 'canceled' WHEN 'gone' THEN 'conflict' WHEN 'rejected' THEN 'conflict' WHEN 'conflict' THEN "
    "'conflict' ELSE iif(?7 IS NULL,'queued','waiting') END)";

constexpr std::string_view kOriginRow =
    "INSERT INTO write_origin(a,origin,j,term,local_j,origin_group,state) SELECT ?1,?2,?3,?4,?5,?6,CASE WHEN state "
    "IN('canceled','conflict') THEN state END FROM write_job WHERE j=?5 ON CONFLICT(a,origin,j) DO UPDATE SET "
    "term=excluded.term,local_j=excluded.local_j,state=excluded.state,replacement=NULL";

constexpr std::string_view kAcceptedVerbs[] = {"flag", "move", "trash", "labels", "untrash"};

Error refused(Kept code) { return Error(Error::Invalid{code}); }

}  // namespace

Result<std::vector<HandedJob>> Replication::jobs_to_hand(std::string_view account, std::int64_t limit) {
  ORVEL_TRY_ASSIGN(auto lead, led(account));
  const std::uint64_t term = lead ? lead->term : 0;
  // Copies this server holds for another server are never handed on.
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::int64_t, std::int64_t, std::string, std::string, std::string, std::string,
                                     std::optional<std::int64_t>, std::optional<std::int64_t>, std::int64_t>(
                       "SELECT j.j,g.id,j.entry,j.thread,j.verb,j.dest,j.inverse,j.wait_for,g.created FROM write_group "
                       "g JOIN write_job j ON j.op=g.id WHERE g.a=?1 AND j.state IN('queued','waiting') AND NOT "
                       "EXISTS(SELECT 1 FROM write_origin o WHERE o.local_j=j.j) ORDER BY j.j LIMIT ?2",
                       account, limit)));
  std::vector<HandedJob> jobs;
  jobs.reserve(rows.size());
  for (auto& [j, group, entry, thread, verb, dest, inverse, wait_for, created] : rows) {
    // A job the lead gave back under this term or an earlier one may be
    // handed again.
    ORVEL_TRY(conn_.execute("UPDATE handed_term SET returned=0,term=?2 WHERE j=?1 AND term<=?2 AND returned", j,
                            term));
    ORVEL_TRY_ASSIGN(auto patches, (conn_.query_rows<std::string, bool, bool>(
                                       "SELECT field,before_value,desired FROM write_patch WHERE j=?1 ORDER BY field",
                                       j)));
    jobs.push_back(HandedJob{j, group, std::move(entry), std::move(thread), std::move(verb), std::move(dest),
                             std::move(patches), inverse, wait_for, created, term});
  }
  return jobs;
}

Result<void> Replication::mark_handed(const std::vector<std::int64_t>& jobs, std::uint64_t term) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  for (const std::int64_t j : jobs) {
    ORVEL_TRY_ASSIGN(auto changed, conn_.execute(kMarkHanded, j, term));
    if (changed == 0) continue;  // no longer live, or handed under a later term, or given back under this one
    ORVEL_TRY(conn_.execute(
        "INSERT INTO handed_term(j,term) VALUES(?1,?2) ON CONFLICT(j) DO UPDATE SET term=excluded.term,returned=0", j,
        term));
  }
  return tx.commit();
}

Result<void> Replication::unhand(std::string_view account, std::uint64_t term) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("UPDATE handed_term SET term=?2 WHERE term<=?2 AND j IN(SELECT j FROM write_job JOIN "
                          "write_group g ON op=g.id WHERE a=?1 AND state='handed')",
                          account, term));
  // Jobs handed under a later term stay handed.
  ORVEL_TRY(conn_.execute(
      "UPDATE write_job SET state=CASE WHEN EXISTS(SELECT 1 FROM write_job p WHERE p.j=write_job.wait_for AND "
      "p.state IN('handed','queued','sending','uncertain','waiting')) THEN 'waiting' ELSE 'queued' END WHERE "
      "state='handed' AND op IN(SELECT id FROM write_group WHERE a=?1) AND j IN(SELECT j FROM handed_term WHERE "
      "term=?2)",
      account, term));
  return tx.commit();
}

Result<std::vector<std::int64_t>> Replication::accept_jobs(std::string_view account, std::string_view origin,
                                                           const std::vector<HandedJob>& jobs, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto lead, led(account));
  if (!lead) return Err(refused("no lead"));
  const std::uint64_t term = lead->term;

  // Dropped on any failure, which rolls the whole batch back.
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  std::vector<std::int64_t> accepted;
  accepted.reserve(jobs.size());
  for (const HandedJob& job : jobs) {
    const bool known_verb = std::find(std::begin(kAcceptedVerbs), std::end(kAcceptedVerbs), job.verb) !=
                            std::end(kAcceptedVerbs);
    if (job.term != term || job.j <= 0 || job.group <= 0 || (!accepted.empty() && job.j <= accepted.back()) ||
        !known_verb)
      return Err(refused("handed job"));

    // Held already: acknowledged again, nothing written, so that a batch
    // whose answer was lost can be sent again.
    ORVEL_TRY_ASSIGN(auto held, conn_.query_optional<std::int64_t>(
                                    "SELECT 1 FROM write_origin WHERE a=?1 AND origin=?2 AND j=?3 AND state IS NOT "
                                    "'returned'",
                                    account, origin, job.j));
    if (held) {
      accepted.push_back(job.j);
      continue;
    }

    ORVEL_TRY_ASSIGN(auto later, conn_.query_optional<std::int64_t>(
                                     "SELECT 1 FROM write_origin o JOIN write_job earlier ON earlier.j=o.local_j "
                                     "WHERE o.a=?1 AND o.origin=?2 AND o.j>?3 AND earlier.entry=?4 AND o.state IS "
                                     "NOT 'returned'",
                                     account, origin, job.j, job.entry));
    if (later) return Err(refused("handed jobs out of order"));

    ORVEL_TRY_ASSIGN(auto target, conn_.query_optional<std::int64_t>(
                                      "SELECT 1 FROM entries WHERE a=?1 AND id=?2 AND conversation=?3", account,
                                      job.entry, job.thread));
    if (!target) return Err(refused("handed target"));

    constexpr std::string_view kMailbox = "SELECT 1 FROM collections WHERE a=?1 AND id=?2";
    if (!job.dest.empty()) {
      ORVEL_TRY_ASSIGN(auto dest, conn_.query_optional<std::int64_t>(kMailbox, account, job.dest));
      if (!dest) return Err(refused("handed destination"));
    }
    for (const auto& [field, before, desired] : job.patches) {
      if (field == "unread" || field == "starred") continue;
      constexpr std::string_view kBox = "box:";
      if (!field.starts_with(kBox)) return Err(refused("handed field"));
      ORVEL_TRY_ASSIGN(auto box,
                       conn_.query_optional<std::int64_t>(kMailbox, account, std::string_view(field).substr(kBox.size())));
      if (!box) return Err(refused("handed field"));
    }

    // The follower's numbers become the lead's own copies.
    std::optional<std::int64_t> wait_for, inverse;
    for (auto [from, to] : {std::pair{&job.wait_for, &wait_for}, std::pair{&job.inverse, &inverse}}) {
      if (!*from) continue;
      if (**from >= job.j) return Err(refused("handed order"));
      ORVEL_TRY_ASSIGN(auto local, conn_.query_one<std::int64_t>(
                                       "SELECT local_j FROM write_origin WHERE a=?1 AND origin=?2 AND j=?3", account,
                                       origin, **from));
      *to = local;
    }

    ORVEL_TRY_ASSIGN(auto group, conn_.query_optional<std::int64_t>(
                                     "SELECT w.op FROM write_origin o JOIN write_job w ON w.j=o.local_j WHERE o.a=?1 "
                                     "AND origin=?2 AND origin_group=?3 LIMIT 1",
                                     account, origin, job.group));
    if (!group) {
      ORVEL_TRY(conn_.execute("INSERT INTO write_group(a,created) VALUES(?1,?2)", account, now_ms));
      group = sqlite3_last_insert_rowid(conn_.get());
    }

    ORVEL_TRY(conn_.execute(kCopyJob, *group, job.entry, job.thread, job.verb, job.dest, inverse, wait_for));
    const std::int64_t local = sqlite3_last_insert_rowid(conn_.get());
    for (const auto& [field, before, desired] : job.patches)
      ORVEL_TRY(conn_.execute("INSERT INTO write_patch VALUES(?1,?2,?3,?4)", local, field, before, desired));
    // A copy born canceled or in conflict is final at once, and its outcome
    // is marked for the follower now.
    ORVEL_TRY(conn_.execute(kOriginRow, account, origin, job.j, job.term, local, job.group));
    accepted.push_back(job.j);
  }
  ORVEL_TRY(tx.commit());
  return accepted;
}

Result<std::uint64_t> Replication::return_jobs(std::string_view account, const std::optional<std::string>& origin) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // Copies already being written are never given back.
  ORVEL_TRY_ASSIGN(auto n, conn_.execute("UPDATE write_origin SET state='returned' WHERE a=?1 AND (?2 IS NULL OR "
                                         "origin=?2) AND state IS NULL AND local_j IN(SELECT j FROM write_job WHERE "
                                         "state IN('queued','waiting'))",
                                         account, origin));
  ORVEL_TRY(conn_.execute("UPDATE write_job SET state='canceled' WHERE state IN('queued','waiting') AND j IN(SELECT "
                          "local_j FROM write_origin WHERE a=?1 AND state='returned')",
                          account));
  if (n > 0 && store_.projection())
    ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  ORVEL_TRY(tx.commit());
  return static_cast<std::uint64_t>(n);
}

}  // namespace orvel_store::repl
