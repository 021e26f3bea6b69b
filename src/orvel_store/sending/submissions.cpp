// Submissions frozen from drafts and the moves between their states that the
// person asks for: holding a draft, taking it back, dropping it, scheduling
// it and sending it anyway. Owner's writable store; the reads work on any.

#include <algorithm>

#include "orvel_core/json/json.hpp"
#include "orvel_api/mail_outgoing.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/submission.hpp"

namespace orvel_store {

using orvel_api::mail::Outgoing;
using orvel_mail::Draft;

namespace {

constexpr std::size_t kNewestKept = 128;

Error submission_refusal(Kept text) { return Error(Error::Invalid{text}); }

constexpr std::string_view kColumns =
    "id,coalesce(a,''),state,due,mid,draft,sender,filing,check_to,reply,confirmed,remote_entry,thread,failure,"
    "scheduled_ms,released_ms";

using Row = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::string, std::string, std::string,
                       std::string, std::optional<std::string>, bool, bool, std::optional<std::string>,
                       std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
                       std::optional<std::int64_t>>;

Result<Outgoing> outgoing_of(Row row) {
  auto& [id, a, state, due, mid, draft, sender, filing, check_to, reply, confirmed, remote, thread, failure,
         scheduled, released] = row;
  Outgoing o;
  auto frozen = orvel_core::json::from_text<Draft>(draft);
  if (!frozen) return Err(submission_refusal("invalid compose data"));
  o.draft.draft = std::move(*frozen);
  if (failure) {
    auto read = orvel_core::json::from_text<orvel_source::SendFailure>(*failure);
    if (read) o.failure = std::move(*read);
  }
  o.id = id;
  o.account = std::move(a);
  o.state = std::move(state);
  o.due_ms = due;
  o.mid = std::move(mid);
  o.sender = std::move(sender);
  o.filing = std::move(filing);
  o.check_to = std::move(check_to);
  o.reply = reply;
  o.confirmed = confirmed;
  o.remote_entry = std::move(remote);
  o.conversation = std::move(thread);
  o.scheduled_ms = scheduled;
  o.released_ms = released;
  return o;
}

template <class... A>
Result<std::vector<Row>> submission_rows(Connection& conn, std::string_view sql, const A&... args) {
  return [&]<class... T>(std::tuple<T...>*) { return conn.query_rows<T...>(sql, args...); }(static_cast<Row*>(nullptr));
}

}  // namespace

Result<Outgoing> sending::Outbox::hold_submission(const Draft& draft, const submissions::Hold& hold) {
  const std::string json = orvel_core::json::to_text(draft);
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto gone,
                   conn_.execute("DELETE FROM compose_draft WHERE id=?1 AND revision=?2", draft.id, draft.revision));
  if (gone != 1) return Err(submission_refusal("stale draft"));
  ORVEL_TRY(conn_.execute(
      "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,check_to,reply,thread) "
      "VALUES(?1,'held',?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
      draft.account, hold.due_ms, hold.mid, json, Blob{hold.raw}, hold.envelope, hold.sender, hold.name,
      hold.check_to, hold.reply, draft.thread));
  ORVEL_TRY_ASSIGN(const std::int64_t id, conn_.query_one<std::int64_t>("SELECT id FROM submission WHERE mid=?1", hold.mid));
  // The server draft it continues is cleaned up once the message has gone.
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO draft_cleanup SELECT a,entry,?2,?3 FROM draft_continues WHERE id=?1",
                          draft.id, hold.due_ms, id));
  // How those server drafts look, so that a copy sent from elsewhere is
  // recognised even after the server drafts are gone.
  ORVEL_TRY_ASSIGN(auto looks, submission::copy_looks(conn_, id));
  ORVEL_TRY_ASSIGN(auto kept, submission::continued_look(conn_, draft.id));
  if (kept && std::find(looks.begin(), looks.end(), *kept) == looks.end()) looks.push_back(std::move(*kept));
  if (!looks.empty())
    ORVEL_TRY(conn_.execute("UPDATE submission SET copies=?2 WHERE id=?1", id, orvel_core::json::to_text(looks)));
  ORVEL_TRY(tx.commit());
  return outgoing(id);
}

Result<Outgoing> sending::Outbox::outgoing(std::int64_t id) {
  ORVEL_TRY_ASSIGN(auto rows,
                   submission_rows(conn_, 
                       "SELECT " + std::string(kColumns) + " FROM submission WHERE id=?1", id));
  if (rows.empty()) return Err(no_row_error());
  return outgoing_of(std::move(rows.front()));
}

Result<std::vector<Outgoing>> sending::Outbox::outgoing_list(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows,
                   submission_rows(conn_, 
                       "SELECT " + std::string(kColumns) +
                           " FROM submission WHERE a=?1 AND (state IN ('held','submitting','uncertain','unconfirmed') "
                           "OR id IN (SELECT id FROM submission WHERE a=?1 ORDER BY id DESC LIMIT ?2)) ORDER BY id DESC",
                       account, static_cast<std::int64_t>(kNewestKept)));
  std::vector<Outgoing> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    ORVEL_TRY_ASSIGN(auto o, outgoing_of(std::move(row)));
    out.push_back(std::move(o));
  }
  return out;
}

Result<Draft> sending::Outbox::undo_send(std::int64_t id, std::int64_t now_ms) {
  (void)now_ms;  // a hold is taken back by its state, not by the clock
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto text, conn_.query_optional<std::string>("SELECT draft FROM submission WHERE id=?1", id));
  if (!text) return Err(submission_refusal("hold ended"));
  auto frozen = orvel_core::json::from_text<Draft>(*text);
  if (!frozen) return Err(submission_refusal("invalid compose data"));
  // A message relayed for another device is that device's to take back.
  ORVEL_TRY_ASSIGN(auto moved,
                   conn_.execute("UPDATE submission SET state='canceled' WHERE id=?1 AND state IN ('held','scheduled') "
                                 "AND NOT EXISTS(SELECT 1 FROM relay_origin r WHERE r.mid=submission.mid AND "
                                 "r.a=submission.a)",
                                 id));
  if (moved != 1) return Err(submission_refusal("hold ended"));
  ORVEL_TRY(conn_.execute("DELETE FROM draft_cleanup WHERE after_op=?1", id));
  Draft d = std::move(*frozen);
  const std::string json = orvel_core::json::to_text(d);
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO compose_draft VALUES(?1,?2,?3,?4)", d.id, d.account, d.revision,
                          json));
  ORVEL_TRY(tx.commit());
  return d;
}

Result<bool> sending::Outbox::discard_held_send(std::int64_t id) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto moved, conn_.execute("UPDATE submission SET state='canceled' WHERE id=?1 AND state IN "
                                             "('held','scheduled')",
                                             id));
  if (moved != 1) return false;
  ORVEL_TRY(conn_.execute("DELETE FROM draft_cleanup WHERE after_op=?1", id));
  // An invitation answer whose reply never leaves is no answer.
  ORVEL_TRY_ASSIGN(auto answers, conn_.has_object("invite_answer"));
  if (answers) ORVEL_TRY(conn_.execute("DELETE FROM invite_answer WHERE held=?1", id));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  ORVEL_TRY(tx.commit());
  return true;
}

Result<void> sending::Outbox::send_anyway(std::int64_t id, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto moved, conn_.execute("UPDATE submission SET state='held',due=?2,failure=NULL,anyway=1 WHERE "
                                             "id=?1 AND state='rejected' AND instr(failure,'MaybeSentElsewhere')>0",
                                             id, now_ms));
  if (moved != 1) return Err(submission_refusal("not waiting for send anyway"));
  return {};
}

}  // namespace orvel_store
