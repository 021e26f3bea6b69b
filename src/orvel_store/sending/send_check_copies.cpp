// Where a send check looks for its message once it was accepted: the sender's
// Sent mailbox, the stored copy of a Message-ID in a mailbox, and the mark
// that the check was confirmed.

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "orvel_core/json/json.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/submission.hpp"
#include "orvel_store/sending/submissions.hpp"

namespace orvel_store {

namespace {

// A Message-ID as check copies are matched by: "<" and ">" trimmed from both
// ends, ASCII letters lower-cased.
std::string copies_loose_mid(std::string_view mid) {
  while (!mid.empty() && (mid.front() == '<' || mid.front() == '>')) mid.remove_prefix(1);
  while (!mid.empty() && (mid.back() == '<' || mid.back() == '>')) mid.remove_suffix(1);
  std::string out(mid);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<std::vector<submissions::CheckSent>> sending::Outbox::check_sent(const std::vector<std::string>& accounts) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, std::string, std::string, std::optional<std::string>,
                                                std::string>(
                                  "SELECT id,coalesce(a,''),mid,remote_entry,"
                                  "coalesce(json_extract(draft,'$.fields.subject'),'') FROM submission WHERE "
                                  "state='accepted' ORDER BY id")));
  std::vector<submissions::CheckSent> out;
  for (auto& [id, a, mid, remote, subject] : rows) {
    if (!accounts.empty() && std::find(accounts.begin(), accounts.end(), a) == accounts.end()) continue;
    if (!submission::check_token(subject)) continue;
    out.push_back({id, std::move(a), std::move(mid), std::move(remote), std::move(subject)});
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::vector<std::string>>>> sending::Outbox::check_copies() {
  ORVEL_TRY_ASSIGN(auto sent, check_sent({}));
  std::map<std::string, std::set<std::string>> found;
  for (const auto& c : sent) {
    const std::string token(*submission::check_token(c.subject));
    const std::string first = copies_loose_mid(c.mid);
    std::string second = first;
    if (c.remote_entry) {
      ORVEL_TRY_ASSIGN(auto kept, conn_.query_optional<std::string>(
                                      "SELECT mid FROM compose_headers WHERE a=?1 AND entry=?2", c.account,
                                      *c.remote_entry));
      if (kept) second = copies_loose_mid(*kept);
    }
    // The copy that reached another of the person's accounts counts too.
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string>(
                                    "SELECT h.a,h.entry FROM compose_headers h JOIN entries e ON "
                                    "(e.a,e.id)=(h.a,h.entry) WHERE instr(h.subject,?5)>0 AND instr(h.entry,':out:')=0 "
                                    "AND NOT EXISTS(SELECT 1 FROM memberships m JOIN collections k ON "
                                    "(k.a,k.id)=(m.a,m.box) WHERE m.a=h.a AND m.entry=h.entry AND k.role='trash') "
                                    "AND ((h.a=?1 AND h.entry=?2) OR lower(trim(h.mid,'<>')) IN (?3,?4))",
                                    c.account, c.remote_entry.value_or(""), first, second, token)));
    // SQLite's lower() folds ASCII letters only, as the match wants.
    for (auto& [a, entry] : rows) found[a].insert(std::move(entry));
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (auto& [a, entries] : found) out.emplace_back(a, std::vector<std::string>(entries.begin(), entries.end()));
  return out;
}

Result<std::int64_t> sending::Outbox::cancel_held_checks() {
  ORVEL_TRY_ASSIGN(auto n, conn_.execute("UPDATE submission SET state='canceled' WHERE state IN ('held','scheduled') "
                                         "AND (check_to IS NOT NULL OR "
                                         "json_extract(draft,'$.action')='DeliveryDiagnostic')"));
  return static_cast<std::int64_t>(n);
}

Result<std::string> sending::Outbox::imap_sent_box(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto ids, (conn_.query_rows<std::string>(
                                 "SELECT id FROM collections WHERE a=?1 AND role='sent' LIMIT 2", account)));
  if (ids.size() != 1) return std::string();
  return std::move(std::get<0>(ids.front()));
}

Result<std::string> sending::Outbox::sent_box(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("smtp_settings"));
  std::optional<std::string> sent;
  if (table) {
    ORVEL_TRY_ASSIGN(sent, conn_.query_optional<std::string>("SELECT sent FROM smtp_settings WHERE a=?1", account));
  }
  // Without outgoing settings (a Gmail account) the mailbox role decides.
  if (!sent) return store_.account_book().collection_role(account, "sent");
  if (!sent->empty()) return std::move(*sent);
  return imap_sent_box(account);
}

Result<std::optional<std::pair<std::string, std::string>>> sending::Outbox::local_match(std::string_view account,
                                                                                std::string_view mid,
                                                                                std::string_view box) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string>(
                                  "SELECT e.id,e.conversation FROM compose_headers h JOIN entries e ON "
                                  "(e.a,e.id)=(h.a,h.entry) JOIN memberships m ON (m.a,m.entry)=(e.a,e.id) "
                                  "WHERE h.a=?1 AND h.mid=?2 AND m.box=?3 AND instr(e.id,':out:')=0 LIMIT 2",
                                  account, mid, box)));
  if (rows.empty()) return std::optional<std::pair<std::string, std::string>>();
  if (rows.size() > 1) return Err(Error(Error::Invalid{Kept("ambiguous sent copy")}));
  auto& [entry, conversation] = rows.front();
  return std::optional(std::pair(std::move(entry), std::move(conversation)));
}

Result<void> sending::Outbox::confirm_check(std::int64_t id) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto changed, conn_.execute("UPDATE submission SET confirmed=1 WHERE id=?1 AND state='accepted' "
                                               "AND check_to IS NOT NULL",
                                               id));
  if (changed != 1) return Err(Error(Error::Invalid{Kept("invalid send check")}));
  ORVEL_TRY(store_.read_model().publish_inner({}));
  return tx.commit();
}

Result<std::vector<std::string>> sending::Outbox::submission_envelope(std::int64_t id) {
  ORVEL_TRY_ASSIGN(auto text, conn_.query_optional<std::string>("SELECT envelope FROM submission WHERE id=?1", id));
  if (!text) return Err(no_row_error());
  auto read = orvel_core::json::from_text<std::vector<std::string>>(*text);
  if (!read) return Err(Error(Error::Invalid{Kept("invalid compose data")}));
  return std::move(*read);
}

}  // namespace orvel_store
