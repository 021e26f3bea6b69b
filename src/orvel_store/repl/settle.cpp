// Settling on a follower what the lead reports of the write jobs this server
// handed to it and the sends it relayed: the jobs reach their final state (or
// go back to the queue), the jobs waiting on them are released or canceled,
// and the relayed submissions end as the lead's did, a rejected one giving its
// draft back to the user.

#include <cstddef>
#include <optional>
#include <string>

#include "orvel_source/error.hpp"
#include "orvel_store/repl/steps.hpp"

namespace orvel_store::repl {

namespace {

constexpr std::string_view kFindJob =
    "SELECT w.thread,p.state FROM write_job w JOIN write_group g ON g.id=w.op\n"
    "LEFT JOIN handed_term h ON h.j=w.j LEFT JOIN write_job p ON p.j=w.wait_for\n"
    "WHERE g.a=?1 AND w.j=?2 AND NOT EXISTS(SELECT 1 FROM write_origin o WHERE o.local_j=w.j)\n"
    "AND ((w.state='handed' AND h.term=?3) OR\n"
    "(w.state IN ('queued','waiting') AND ?3=?4 AND (h.term IS NULL OR h.term<=?3)))";

constexpr std::string_view kReleaseChildren =
    "UPDATE write_job SET state=?2,reason=CASE WHEN ?2='conflict' THEN 'undo' END WHERE wait_for=?1 AND state='waiting'";

constexpr std::string_view kCancelDescendants =
    "WITH RECURSIVE children(j) AS (SELECT j FROM write_job WHERE wait_for=?1 AND state IN('canceled','conflict')\n"
    "UNION ALL SELECT w.j FROM children c JOIN write_job w ON w.wait_for=c.j AND w.state='waiting')\n"
    "UPDATE write_job SET state='canceled' WHERE state='waiting' AND j IN children";

std::string_view text_of(Outcome o) {
  return orvel_core::json::enum_texts<Outcome>[static_cast<std::size_t>(o)];
}

// Where a job the lead gave back goes, by the state of the job it waits on.
std::string_view returned_state(const std::optional<std::string>& awaited) {
  if (!awaited || *awaited == "applied") return "queued";
  if (*awaited == "canceled" || *awaited == "satisfied") return "canceled";
  if (*awaited == "conflict" || *awaited == "rejected" || *awaited == "gone") return "conflict";
  return "waiting";
}

Result<void> settle_one(Connection& conn, std::string_view account, std::uint64_t page_term,
                        const Item::Outcome& item) {
  ORVEL_TRY_ASSIGN(auto found, (conn.query_rows<std::string, std::optional<std::string>>(
                                   kFindJob, account, item.j, item.term, page_term)));
  // Not a job this server handed under that term, or already settled.
  if (found.empty()) return {};
  const auto& [thread, awaited] = found.front();
  const bool returned = item.state == Outcome::Returned;
  const std::string state(returned ? returned_state(awaited) : text_of(item.state));

  ORVEL_TRY(conn.execute("UPDATE write_job SET state=?2,reason=?3 WHERE j=?1", item.j, state, item.reason));
  ORVEL_TRY(conn.execute("INSERT INTO handed_term(j,term,returned) VALUES(?1,?2,?3) ON CONFLICT(j) DO UPDATE "
                         "SET term=excluded.term,returned=excluded.returned",
                         item.j, item.term, returned ? 1 : 0));

  if (state == "applied") {
    ORVEL_TRY(conn.execute(kReleaseChildren, item.j, std::string_view("queued")));
  } else if (state == "canceled" || state == "satisfied" || state == "conflict" || state == "rejected" ||
             state == "gone") {
    const bool canceled = state == "canceled" || state == "satisfied";
    ORVEL_TRY(conn.execute(kReleaseChildren, item.j, std::string_view(canceled ? "canceled" : "conflict")));
    ORVEL_TRY(conn.execute(kCancelDescendants, item.j));
  }
  // `queued` and `waiting` leave the children waiting.

  ORVEL_TRY(conn.execute("INSERT OR IGNORE INTO projection_dirty VALUES(?1,?2)", account, thread));
  return {};
}

Result<bool> settle_receipt(Connection& conn, std::string_view account, const Item::Sent& item) {
  switch (item.state) {
    case SentState::Accepted: {
      ORVEL_TRY_ASSIGN(auto changed,
                       conn.execute("UPDATE submission SET state='accepted',filing='none' WHERE a=?1 AND mid=?2 "
                                    "AND state IN('relayed','submitting','unconfirmed')",
                                    account, item.mid));
      return changed > 0;
    }
    case SentState::Unconfirmed: {
      ORVEL_TRY_ASSIGN(auto changed,
                       conn.execute("UPDATE submission SET state='unconfirmed' WHERE a=?1 AND mid=?2 "
                                    "AND state IN('relayed','submitting')",
                                    account, item.mid));
      return changed > 0;
    }
    case SentState::Rejected: break;
  }
  ORVEL_TRY_ASSIGN(auto text, conn.query_optional<std::string>(
                                  "SELECT draft FROM submission WHERE a=?1 AND mid=?2 "
                                  "AND state IN('relayed','submitting','unconfirmed')",
                                  account, item.mid));
  if (!text) return false;
  // The draft was this server's user's: it comes back to them, unless a
  // draft under its id exists again.
  ORVEL_TRY_ASSIGN(auto draft, parse<orvel_mail::Draft>(*text));
  ORVEL_TRY(conn.execute("INSERT OR IGNORE INTO compose_draft VALUES(?1,?2,?3,?4)", draft.id, draft.account,
                         draft.revision, *text));
  const orvel_source::SendFailure failure =
      item.failure ? *item.failure
                   : orvel_source::SendFailure(orvel_source::SendFailure::ServerSaidNo{std::nullopt, ""});
  ORVEL_TRY_ASSIGN(auto failure_text, json(failure));
  ORVEL_TRY_ASSIGN(auto changed, conn.execute("UPDATE submission SET state='rejected',failure=?3 WHERE a=?1 AND mid=?2",
                                              account, item.mid, failure_text));
  return changed > 0;
}

}  // namespace

Result<void> settle_outcome(Connection& conn, std::string_view account, std::string_view me, bool follower,
                            std::uint64_t term, const std::vector<Item::Outcome>& outcomes) {
  if (!follower) return {};
  for (const auto& item : outcomes) {
    if (item.origin != me) continue;
    ORVEL_TRY(settle_one(conn, account, term, item));
  }
  return {};
}

Result<void> settle_sent(Connection& conn, std::string_view account, std::string_view me, bool follower,
                         const std::vector<Item::Sent>& sends, Applied& applied) {
  if (!follower) return {};
  for (const auto& item : sends) {
    if (item.origin != me) continue;
    ORVEL_TRY_ASSIGN(auto changed, settle_receipt(conn, account, item));
    if (changed) applied.sends = true;
  }
  return {};
}

}  // namespace orvel_store::repl
