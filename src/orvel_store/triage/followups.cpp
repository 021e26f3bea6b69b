// Follow-up rows: a conversation (or a draft, until its message is sent)
// comes back when nobody else wrote in it by a time.

#include <algorithm>

#include "orvel_api/followup.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sender_address.hpp"
#include "orvel_store/triage/followup_rows.hpp"
#include "orvel_store/triage/triage.hpp"

namespace orvel_store::triage {

namespace {

constexpr std::int64_t kReturnedKeptMs = 2'592'000'000;  // 30 days

constexpr std::string_view kFollowUpRow =
    "SELECT a,conversation,draft,after_ms,until_ms,at_ms,state,returned_ms FROM followups WHERE id=?1";

Result<orvel_api::followup::FollowUp> followup_row(Connection& conn, std::int64_t id) {
  ORVEL_TRY_ASSIGN(auto rows, followup_rows(conn, kFollowUpRow, id));
  if (rows.empty()) return Err(no_row_error());
  return std::move(rows.front());
}

}  // namespace

Result<std::vector<orvel_api::followup::FollowUp>> Triage::followups(std::optional<std::string_view> account) {
  return followup_rows(conn_,
                       "SELECT a,conversation,draft,after_ms,until_ms,at_ms,state,returned_ms FROM followups "
                       "WHERE (?1 IS NULL OR a=?1) AND state IN ('waiting','returned') ORDER BY until_ms,id",
                       account);
}

Result<std::vector<std::string>> Triage::own_followup_addresses(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto own, store_.reader_reads().own_addresses(account));
  std::vector<std::string> out;
  for (const auto& address : own) out.push_back(sender_address(address));
  return out;
}

Result<orvel_api::followup::FollowUp> Triage::followup_on(std::string_view account, std::string_view conversation,
                                                          std::int64_t until_ms, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(const auto own, own_followup_addresses(account));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto sender, conn_.query_optional<std::optional<std::string>>(
                                    "SELECT endpoint FROM entries WHERE row_id=" + projection::newest("?1,?2", "e.row_id"),
                                    account, conversation));
  // Waiting only makes sense when the person wrote last.
  if (!sender || !*sender || std::ranges::find(own, sender_address(**sender)) == own.end())
    return Err(Error(Error::Invalid{"no reply to wait for"}));
  std::optional<std::int64_t> after;
  for (const auto& address : own) {
    ORVEL_TRY_ASSIGN(auto latest, conn_.query_one<std::optional<std::int64_t>>(
                                      "SELECT max(date_ms) FROM entries WHERE a=?1 AND conversation=?2 AND endpoint "
                                      "IS NOT NULL AND lower(trim(endpoint))=?3",
                                      account, conversation, address));
    if (latest && (!after || *latest > *after)) after = latest;
  }
  ORVEL_TRY(conn_.execute("DELETE FROM followups WHERE a=?1 AND conversation=?2", account, conversation));
  ORVEL_TRY(conn_.execute("INSERT INTO followups(a,conversation,after_ms,until_ms,at_ms) VALUES(?1,?2,?3,?4,?5)",
                          account, conversation, after.value_or(now_ms), until_ms, now_ms));
  ORVEL_TRY_ASSIGN(auto row, followup_row(conn_, sqlite3_last_insert_rowid(conn_.get())));
  ORVEL_TRY(tx.commit());
  return row;
}

Result<orvel_api::followup::FollowUp> Triage::followup_on_draft(std::string_view account, std::string_view draft,
                                                                std::int64_t until_ms, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("DELETE FROM followups WHERE a=?1 AND draft=?2 AND conversation IS NULL", account, draft));
  ORVEL_TRY(conn_.execute("INSERT INTO followups(a,draft,after_ms,until_ms,at_ms) VALUES(?1,?2,?3,?4,?3)", account,
                          draft, now_ms, until_ms));
  ORVEL_TRY_ASSIGN(auto row, followup_row(conn_, sqlite3_last_insert_rowid(conn_.get())));
  ORVEL_TRY(tx.commit());
  return row;
}

Result<bool> Triage::followup_end(std::string_view account, std::string_view conversation) {
  ORVEL_TRY_ASSIGN(auto n, conn_.execute("DELETE FROM followups WHERE a=?1 AND conversation=?2", account,
                                         conversation));
  return n > 0;
}

Result<bool> Triage::followup_end_draft(std::string_view account, std::string_view draft) {
  ORVEL_TRY_ASSIGN(auto n, conn_.execute("DELETE FROM followups WHERE a=?1 AND draft=?2 AND conversation IS NULL",
                                         account, draft));
  return n > 0;
}

Result<std::vector<std::pair<std::string, std::string>>> Triage::followups_settle(std::int64_t now_ms) {
  std::vector<std::pair<std::string, std::string>> changed;
  ORVEL_TRY_ASSIGN(auto accounts, conn_.query_rows<std::string>("SELECT DISTINCT a FROM followups"));
  if (accounts.empty()) return changed;
  std::map<std::string, std::vector<std::string>, std::less<>> own;
  for (const auto& [a] : accounts) {
    ORVEL_TRY_ASSIGN(auto mine, own_followup_addresses(a));
    own.emplace(a, std::move(mine));
  }
  const auto note = [&](std::string a, std::string conversation) {
    auto pair = std::pair(std::move(a), std::move(conversation));
    if (std::ranges::find(changed, pair) == changed.end()) changed.push_back(std::move(pair));
  };
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // A draft's follow-up moves to the conversation its sent message is in.
  ORVEL_TRY_ASSIGN(auto drafts, (conn_.query_rows<std::int64_t, std::string, std::string, std::int64_t>(
                                    "SELECT id,a,draft,until_ms FROM followups WHERE state='waiting' AND "
                                    "conversation IS NULL AND draft IS NOT NULL ORDER BY id")));
  for (const auto& [id, a, draft, until_ms] : drafts) {
    std::vector<std::tuple<std::string, std::int64_t>> sent;
    bool on_its_way = false;
    if (schema->submission) {
      ORVEL_TRY_ASSIGN(sent, (conn_.query_rows<std::string, std::int64_t>(
                                 "SELECT thread,due FROM submission WHERE a=?1 AND state='accepted' AND thread IS NOT "
                                 "NULL AND json_extract(draft,'$.id')=?2 ORDER BY id DESC LIMIT 1",
                                 a, draft)));
      if (sent.empty() && until_ms <= now_ms) {
        ORVEL_TRY_ASSIGN(on_its_way, conn_.query_one<bool>(
                                         "SELECT EXISTS(SELECT 1 FROM submission WHERE a=?1 AND "
                                         "json_extract(draft,'$.id')=?2 AND state IN ('held','scheduled','submitting',"
                                         "'uncertain','unconfirmed'))",
                                         a, draft));
      }
    }
    if (!sent.empty()) {
      const auto& [thread, due] = sent.front();
      ORVEL_TRY(conn_.execute("DELETE FROM followups WHERE a=?1 AND conversation=?2", a, thread));
      ORVEL_TRY(conn_.execute("UPDATE followups SET conversation=?2,after_ms=?3 WHERE id=?1", id, thread, due));
      note(a, thread);
    } else if (until_ms <= now_ms && !on_its_way) {
      ORVEL_TRY(conn_.execute("DELETE FROM followups WHERE id=?1", id));
    }
  }
  // Someone else writing in the conversation answers the follow-up.
  ORVEL_TRY_ASSIGN(auto open, (conn_.query_rows<std::int64_t, std::string, std::string, std::int64_t>(
                                  "SELECT id,a,conversation,after_ms FROM followups WHERE state IN "
                                  "('waiting','returned') AND conversation IS NOT NULL ORDER BY until_ms,id")));
  for (const auto& [id, a, conversation, after_ms] : open) {
    ORVEL_TRY_ASSIGN(auto senders, conn_.query_rows<std::string>(
                                       "SELECT endpoint FROM entries WHERE a=?1 AND conversation=?2 AND date_ms>?3 "
                                       "AND endpoint IS NOT NULL",
                                       a, conversation, after_ms));
    const auto& mine = own[a];
    const bool answered = std::ranges::any_of(senders, [&](const auto& s) {
      return std::ranges::find(mine, sender_address(std::get<0>(s))) == mine.end();
    });
    if (!answered) continue;
    ORVEL_TRY(conn_.execute("DELETE FROM followups WHERE id=?1", id));
    note(a, conversation);
  }
  ORVEL_TRY(conn_.execute("DELETE FROM followups WHERE state='returned' AND returned_ms<?1", now_ms - kReturnedKeptMs));
  ORVEL_TRY(tx.commit());
  return changed;
}

Result<bool> Triage::has_followups() {
  return conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM followups)");
}

}  // namespace orvel_store::triage
