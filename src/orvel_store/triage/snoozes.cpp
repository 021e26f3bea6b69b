// The snooze rows of the write-back store: written when a conversation's
// move into the snooze mailbox was queued, ended when it comes back.

#include "orvel_api/mail_box.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/triage/triage.hpp"

namespace orvel_store::triage {

Result<std::vector<orvel_api::mail::Snooze>> Triage::snoozes(std::optional<std::string_view> account) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::int64_t, std::int64_t, std::string,
                                                std::string, std::optional<std::int64_t>>(
                                  "SELECT a,conversation,until_ms,at_ms,label,state,returned_ms FROM snoozes "
                                  "WHERE state='away' AND (?1 IS NULL OR a=?1) ORDER BY until_ms",
                                  account)));
  std::vector<orvel_api::mail::Snooze> out;
  out.reserve(rows.size());
  for (auto& [a, conversation, until_ms, at_ms, label, state, returned_ms] : rows)
    out.push_back({std::move(a), std::move(conversation), until_ms, at_ms, std::move(label), std::move(state),
                   returned_ms});
  return out;
}

Result<void> Triage::snooze_add(std::string_view account, std::string_view conversation, std::int64_t until_ms,
                                std::string_view label, std::int64_t now_ms) {
  // A new snooze replaces the conversation's earlier row, away or returned.
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO snoozes(a,conversation,until_ms,at_ms,label,state,returned_ms) "
                          "VALUES(?1,?2,?3,?4,?5,'away',NULL)",
                          account, conversation, until_ms, now_ms, label));
  return {};
}

Result<bool> Triage::snooze_cancel(std::string_view account, std::string_view conversation) {
  ORVEL_TRY_ASSIGN(auto n, conn_.execute("DELETE FROM snoozes WHERE a=?1 AND conversation=?2 AND state='away'",
                                         account, conversation));
  return n == 1;
}

Result<void> Triage::snooze_returned(std::string_view account, std::string_view conversation, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("UPDATE snoozes SET state='returned',returned_ms=?3 WHERE a=?1 AND conversation=?2",
                          account, conversation, now_ms));
  ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO projection_dirty(a,id) VALUES(?1,?2)", account, conversation));
  ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<std::optional<orvel_api::mail::Snooze>> Triage::snooze_of(std::string_view account,
                                                                 std::string_view conversation) {
  ORVEL_TRY_ASSIGN(auto all, snoozes(account));
  for (auto& s : all)
    if (s.conversation == conversation) return std::optional<orvel_api::mail::Snooze>(std::move(s));
  return std::optional<orvel_api::mail::Snooze>{};
}

}  // namespace orvel_store::triage
