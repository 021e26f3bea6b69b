// The person's choices about senders and the screener's held conversations:
// a row of `screened` holds its conversation only while the held test below
// passes, so mail the person or the provider moved back is let go by itself.

#include <algorithm>

#include "orvel_api/answer/sender.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/sender_address.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

// Whether a message of screened row `s`'s conversation from its sender is
// in the inbox, or is being put back there.
constexpr std::string_view kInInbox =
    "EXISTS(SELECT 1 FROM entries e JOIN collections f ON f.a=e.a AND f.role='inbox' WHERE e.a=s.a AND "
    "e.conversation=s.conversation AND lower(trim(e.endpoint))=s.sender AND coalesce((SELECT p.desired FROM "
    "write_job j JOIN write_group g ON g.id=j.op JOIN write_patch p ON p.j=j.j WHERE g.a=e.a AND j.entry=e.id "
    "AND j.state IN ('queued','handed','sending','uncertain','waiting','accepted') AND p.field='box:'||f.id "
    "ORDER BY j.j DESC LIMIT 1),EXISTS(SELECT 1 FROM memberships m WHERE m.a=e.a AND m.entry=e.id AND "
    "m.box=f.id)))";

// Whether screened row `s` still holds its conversation.
const std::string kHeld =
    "EXISTS(SELECT 1 FROM scope_slot l WHERE l.scope='@live' AND l.a=s.a AND l.id=s.conversation) AND NOT " +
    std::string(kInInbox) +
    " AND NOT EXISTS(SELECT 1 FROM blocked_sender b WHERE b.address=s.sender) "
    "AND NOT EXISTS(SELECT 1 FROM muted_conversation q WHERE q.a=s.a AND q.conversation=s.conversation) "
    "AND NOT EXISTS(SELECT 1 FROM autopilot_run r JOIN accounts ac ON ac.id=r.a, json_each(r.did) d WHERE "
    "r.a=s.a AND r.conversation=s.conversation AND r.undone=0 AND (d.value->>'do' IN ('done','remind') OR "
    "(d.value->>'do'='label' AND ac.kind='imap')))";

}  // namespace

Result<void> Store::set_sender_choice(std::string_view account, std::string_view sender,
                                      std::optional<orvel_api::answer::SenderChoiceKind> choice, std::int64_t at_ms) {
  const std::string normal = sender_address(sender);
  if (!choice) {
    ORVEL_TRY(conn_.execute("DELETE FROM sender_choice WHERE a=?1 AND sender=?2", account, normal));
    return {};
  }
  const std::string_view text =
      orvel_core::json::enum_texts<orvel_api::answer::SenderChoiceKind>[static_cast<std::size_t>(*choice)];
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO sender_choice VALUES(?1,?2,?3,?4)", account, normal, text, at_ms));
  return {};
}

Result<void> Store::set_screener(bool on, std::int64_t now_ms) {
  if (!on) {
    ORVEL_TRY(conn_.execute("DELETE FROM screener"));
    return {};
  }
  // Turning it on again keeps when it started and how far it got.
  ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO screener(singleton,since_ms,seen) VALUES(1,?1,(SELECT "
                          "coalesce(max(seq),0) FROM arrival))",
                          now_ms));
  return {};
}

Result<std::vector<std::string>> Store::release_screened(std::string_view account, std::string_view sender) {
  const std::string normal = sender_address(sender);
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::string>("SELECT s.conversation FROM screened s WHERE s.a=?1 AND "
                                                            "s.sender=?2 AND " +
                                                                std::string(kHeld) + " ORDER BY s.conversation",
                                                            account, normal));
  ORVEL_TRY(conn_.execute("DELETE FROM screened WHERE a=?1 AND sender=?2", account, normal));
  ORVEL_TRY(tx.commit());
  std::vector<std::string> out;
  for (auto& [c] : rows) out.push_back(std::move(c));
  return out;
}

Result<std::vector<std::tuple<std::string, std::string, std::string>>> Store::release_all_screened() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string>(
                                  "SELECT s.a,s.conversation,s.sender FROM screened s WHERE " + std::string(kHeld) +
                                  " AND NOT EXISTS(SELECT 1 FROM sender_choice c WHERE c.a=s.a AND "
                                  "c.sender=s.sender AND c.choice IN ('yes','no')) ORDER BY s.a,s.conversation")));
  ORVEL_TRY(conn_.execute("DELETE FROM screened"));
  ORVEL_TRY(tx.commit());
  return rows;
}

Result<std::vector<std::string>> Store::messages_from(std::string_view account, const std::vector<std::string>& ids,
                                                      std::string_view address) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    ORVEL_TRY_ASSIGN(const bool from, conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM entries WHERE a=?1 AND "
                                                            "id=?2 AND lower(trim(endpoint))=?3)",
                                                            account, id, address));
    if (from) out.push_back(id);
  }
  return out;
}

Result<std::optional<std::pair<std::int64_t, std::int64_t>>> Store::screening() {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, std::int64_t>(
                                  "SELECT since_ms,seen FROM screener WHERE singleton=1")));
  if (rows.empty()) return std::optional<std::pair<std::int64_t, std::int64_t>>();
  return std::optional(std::pair(std::get<0>(rows[0]), std::get<1>(rows[0])));
}

Result<void> Store::screened_back() {
  ORVEL_TRY(conn_.execute("DELETE FROM screened AS s WHERE " + std::string(kInInbox)));
  return {};
}

Result<std::vector<orvel_api::answer::SenderGroup>> Store::screened() {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string, std::string, std::string, std::int64_t, bool>(
                       "SELECT s.a,s.sender,s.conversation,c.title,c.last_ms,EXISTS(SELECT 1 FROM entries u WHERE "
                       "u.a=s.a AND u.conversation=s.conversation AND u.unread<>0) FROM screened s JOIN "
                       "conversations c ON c.a=s.a AND c.id=s.conversation WHERE " +
                       std::string(kHeld) +
                       " AND NOT EXISTS(SELECT 1 FROM sender_choice k WHERE k.a=s.a AND k.sender=s.sender AND "
                       "k.choice IN ('yes','no')) ORDER BY c.last_ms DESC,s.conversation")));
  std::vector<orvel_api::answer::SenderGroup> out;
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (auto& [account, sender, conversation, title, last_ms, unread] : rows) {
    auto [it, fresh] = at.try_emplace({account, sender}, out.size());
    if (fresh) {
      orvel_api::answer::SenderGroup g;
      g.account = account;
      g.sender = sender;
      g.subject = std::move(title);
      g.latest_ms = last_ms;
      out.push_back(std::move(g));
    }
    auto& g = out[it->second];
    g.conversations.push_back(std::move(conversation));
    if (unread) ++g.unread;
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    if (x.latest_ms != y.latest_ms) return x.latest_ms > y.latest_ms;
    if (x.account != y.account) return x.account < y.account;
    return x.sender < y.sender;
  });
  for (auto& g : out) {
    ORVEL_TRY_ASSIGN(auto author,
                     conn_.query_optional<std::string>(
                         "SELECT e.author FROM entries e WHERE e.a=?1 AND lower(trim(e.endpoint))=?2 AND "
                         "e.conversation IN (SELECT conversation FROM screened WHERE a=?1 AND sender=?2) ORDER BY "
                         "e.date_ms DESC,e.row_id DESC LIMIT 1",
                         g.account, g.sender));
    const std::string_view name = author ? orvel_core::unicode::trim(*author) : std::string_view();
    g.name = name.empty() ? g.sender : std::string(name);
  }
  return out;
}

}  // namespace orvel_store
