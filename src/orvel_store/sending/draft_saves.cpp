// Where each draft's copy on the mail server stands as saves begin and end,
// the drafts still to save, what a continued draft remembers of the server
// draft it continues, the server copies whose deletion is due, and the
// attachment fetches to resume. Owner's writable store.

#include <tuple>

#include "orvel_core/json/json.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/submission.hpp"
#include "orvel_text/space.hpp"

namespace orvel_store {

namespace submission {

namespace {

// The To addresses of a stored message, lower-cased, in their order.
Result<std::vector<std::string>> look_to(Connection& conn, std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto rows, conn.query_rows<std::string>(
                                  "SELECT lower(endpoint) FROM recipients WHERE a=?1 AND entry=?2 AND role='to' AND "
                                  "endpoint IS NOT NULL ORDER BY ordinal",
                                  account, entry));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [to] : rows) out.push_back(std::move(to));
  return out;
}

std::optional<std::string> look_mid(std::optional<std::string> mid) {
  if (!mid || orvel_text::trim_white_space(*mid).empty()) return std::nullopt;
  return mid;
}

}  // namespace

Result<std::optional<Look>> entry_look(Connection& conn, std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto row, (conn.query_rows<std::string, std::int64_t, std::optional<std::string>>(
                                 "SELECT coalesce(h.subject,''),e.date_ms,h.mid FROM entries e LEFT JOIN "
                                 "compose_headers h ON (h.a,h.entry)=(e.a,e.id) WHERE e.a=?1 AND e.id=?2",
                                 account, entry)));
  if (row.empty()) return std::optional<Look>();
  auto& [subject, date, mid] = row.front();
  ORVEL_TRY_ASSIGN(auto to, look_to(conn, account, entry));
  return std::optional<Look>(Look{std::move(subject), std::move(to), date, look_mid(std::move(mid))});
}

Result<std::vector<Look>> copy_looks(Connection& conn, std::int64_t op) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn.query_rows<std::string, std::string, std::string, std::int64_t, std::optional<std::string>>(
                       "SELECT k.a,k.entry,coalesce(h.subject,''),e.date_ms,h.mid FROM draft_cleanup k JOIN entries e "
                       "ON (e.a,e.id)=(k.a,k.entry) LEFT JOIN compose_headers h ON (h.a,h.entry)=(k.a,k.entry) "
                       "WHERE k.after_op=?1",
                       op)));
  std::vector<Look> out;
  out.reserve(rows.size());
  for (auto& [account, entry, subject, date, mid] : rows) {
    ORVEL_TRY_ASSIGN(auto to, look_to(conn, account, entry));
    out.emplace_back(std::move(subject), std::move(to), date, look_mid(std::move(mid)));
  }
  return out;
}

Result<std::optional<Look>> continued_look(Connection& conn, std::string_view id) {
  ORVEL_TRY_ASSIGN(auto row, conn.query_optional<std::optional<std::string>>(
                                 "SELECT look FROM draft_continues WHERE id=?1", id));
  if (!row || !*row) return std::optional<Look>();
  auto parsed = orvel_core::json::from_text<Look>(**row);
  if (!parsed) return std::optional<Look>();
  return std::optional<Look>(std::move(*parsed));
}

}  // namespace submission

namespace draft_saves {

Result<void> remove_entry(Store& store, std::string_view account, std::string_view entry) {
  std::vector<orvel_source::Change> removal;
  removal.emplace_back(orvel_source::Change::RemoveEntry{std::string(entry)});
  return store.intake().ingest_target(account, removal);
}

}  // namespace draft_saves


Result<void> sending::Outbox::draft_save_begin(std::string_view id, std::string_view account, std::string_view mid,
                                     std::optional<std::string_view> marker) {
  ORVEL_TRY(conn_.execute("INSERT INTO draft_remote(id,a,mid,marker,state) VALUES(?1,?2,?3,?4,'saving') "
                          "ON CONFLICT(id) DO UPDATE SET mid=excluded.mid,marker=excluded.marker,state='saving'",
                          id, account, mid, marker));
  return {};
}

Result<void> sending::Outbox::draft_saved(std::string_view id, std::string_view account, std::string_view server,
                                std::string_view entry, std::int64_t saved_rev, std::int64_t saved_ms) {
  ORVEL_TRY_ASSIGN(auto before, conn_.query_optional<std::optional<std::string>>(
                                    "SELECT entry FROM draft_remote WHERE id=?1", id));
  ORVEL_TRY_ASSIGN(auto exists, conn_.query_one<bool>(
                                    "SELECT EXISTS(SELECT 1 FROM compose_draft WHERE id=?1) OR "
                                    "EXISTS(SELECT 1 FROM discarded_draft WHERE id=?1)",
                                    id));
  ORVEL_TRY(conn_.execute("UPDATE draft_remote SET server=?2,entry=?3,saved_rev=?4,saved_ms=?5,state='saved',"
                          "attempt=0,next_ms=NULL,reason=NULL,remote_ms=NULL,force=0 WHERE id=?1",
                          id, server, entry, saved_rev, saved_ms));
  if (exists) {
    ORVEL_TRY(conn_.execute("INSERT INTO draft_continues(id,a,entry) VALUES(?1,?2,?3) "
                            "ON CONFLICT(id) DO UPDATE SET a=excluded.a,entry=excluded.entry",
                            id, account, entry));
  } else {
    // Nobody wants the new copy: it goes from the server at once.
    ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO draft_cleanup VALUES(?1,?2,?3,NULL)", account, entry, saved_ms));
  }
  if (before && *before && **before != entry) {
    ORVEL_TRY(draft_saves::remove_entry(store_, account, **before));
  }
  return {};
}

Result<void> sending::Outbox::draft_state(std::string_view id, std::string_view state, std::optional<std::string_view> reason,
                                std::optional<std::int64_t> remote_ms, std::optional<std::int64_t> next_ms) {
  ORVEL_TRY(conn_.execute("UPDATE draft_remote SET state=?2,reason=?3,remote_ms=coalesce(?4,remote_ms),next_ms=?5,"
                          "attempt=CASE WHEN ?2='waiting' THEN attempt+1 ELSE attempt END WHERE id=?1",
                          id, state, reason, remote_ms, next_ms));
  return {};
}

Result<void> sending::Outbox::draft_conflict(std::string_view id, std::int64_t remote_ms, std::optional<std::string_view> other) {
  ORVEL_TRY(conn_.execute(
      "UPDATE draft_remote SET state='conflict',reason=NULL,remote_ms=?2,other=?3,next_ms=NULL WHERE id=?1", id,
      remote_ms, other));
  return {};
}

Result<void> sending::Outbox::draft_sent_elsewhere(std::string_view id) {
  ORVEL_TRY(conn_.execute("DELETE FROM compose_draft WHERE id=?1", id));
  ORVEL_TRY(conn_.execute("DELETE FROM draft_continues WHERE id=?1", id));
  ORVEL_TRY(conn_.execute("UPDATE draft_remote SET state='sent' WHERE id=?1", id));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> sending::Outbox::drafts_to_save() {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string>(
                                  "SELECT d.id,d.a FROM compose_draft d LEFT JOIN draft_remote r ON r.id=d.id "
                                  "WHERE d.revision>coalesce(r.saved_rev,0) AND coalesce(r.state,'pending') "
                                  "NOT IN ('conflict','deleted','off','sent')")));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (auto& [id, account] : rows) out.emplace_back(std::move(id), std::move(account));
  return out;
}

Result<std::optional<std::string>> sending::Outbox::continued_entry(std::string_view id) {
  return conn_.query_optional<std::string>("SELECT entry FROM draft_continues WHERE id=?1", id);
}

Result<std::optional<std::string>> sending::Outbox::continued_mid(std::string_view id) {
  ORVEL_TRY_ASSIGN(auto look, submission::continued_look(conn_, id));
  if (!look) return std::optional<std::string>();
  return std::move(std::get<3>(*look));
}

Result<std::optional<orvel_source::SentLook>> sending::Outbox::continued_look(std::string_view id) {
  ORVEL_TRY_ASSIGN(auto look, submission::continued_look(conn_, id));
  if (!look) return std::optional<orvel_source::SentLook>();
  return std::optional<orvel_source::SentLook>(orvel_source::SentLook{
      std::move(std::get<0>(*look)), std::move(std::get<1>(*look)), std::get<2>(*look)});
}

Result<std::optional<std::string>> sending::Outbox::usable_thread(std::string_view account,
                                                        const std::optional<std::string>& conversation) {
  if (!conversation) return std::optional<std::string>();
  ORVEL_TRY_ASSIGN(auto usable,
                   conn_.query_one<bool>(
                       "SELECT EXISTS(SELECT 1 FROM entries e WHERE e.a=?1 AND e.conversation=?2 AND NOT EXISTS("
                       "SELECT 1 FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) WHERE "
                       "(m.a,m.entry)=(e.a,e.id) AND b.role='drafts') AND NOT EXISTS(SELECT 1 FROM draft_continues k "
                       "WHERE k.a=e.a AND k.entry=e.id))",
                       account, *conversation));
  if (!usable) return std::optional<std::string>();
  return conversation;
}

Result<std::vector<std::string>> sending::Outbox::draft_cleanup_due(std::string_view account, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string>(
                       "SELECT entry FROM draft_cleanup c WHERE a=?1 AND (after_op IS NULL AND (due<=?2 OR "
                       "due>?2+10000) AND NOT EXISTS(SELECT 1 FROM compose_draft d JOIN draft_continues k ON "
                       "k.id=d.id WHERE k.a=c.a AND k.entry=c.entry)\n"
                       "OR EXISTS(SELECT 1 FROM submission u WHERE u.id=c.after_op AND u.state='accepted')) "
                       "ORDER BY entry LIMIT 50",
                       account, now_ms)));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [entry] : rows) out.push_back(std::move(entry));
  return out;
}

Result<void> sending::Outbox::finish_draft_cleanup(std::string_view account, std::string_view entry) {
  ORVEL_TRY(draft_saves::remove_entry(store_, account, entry));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("DELETE FROM draft_cleanup WHERE a=?1 AND entry=?2", account, entry));
  ORVEL_TRY(conn_.execute("DELETE FROM draft_continues WHERE a=?1 AND entry=?2", account, entry));
  if (store_.projection()) {
    ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  }
  return tx.commit();
}

Result<std::vector<FetchingAttachment>> sending::Outbox::fetching_attachments() {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string>("SELECT data FROM compose_draft WHERE data LIKE '%Fetching%'")));
  std::vector<FetchingAttachment> out;
  for (auto& [data] : rows) {
    auto d = orvel_core::json::from_text<orvel_mail::Draft>(data);
    if (!d) continue;  // a draft that does not read has nothing to resume
    for (auto& a : d->attachments) {
      if (!std::holds_alternative<orvel_mail::AttachState::Fetching>(a.state.v) || !a.source) continue;
      out.push_back(FetchingAttachment{d->id, a.id, d->account, a.source->first, a.source->second});
    }
  }
  return out;
}

}  // namespace orvel_store
