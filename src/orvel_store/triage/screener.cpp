// The person's choices about senders and the screener's held conversations:
// a row of `screened` holds its conversation only while the held test below
// passes, so mail the person or the provider moved back is let go by itself.

#include <algorithm>

#include "orvel_api/answer/sender.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sender_address.hpp"
#include "orvel_store/triage/screener.hpp"
#include "orvel_store/triage/triage_turns.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store {

triage::Screener Store::screener() { return triage::Screener(*this, conn_, facts_); }

Result<const SchemaFacts*> triage::Screener::facts() { return projection::current_facts(conn_, facts_); }

namespace triage {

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

// Whether an autopilot run finished, reminded about or (on IMAP) labelled
// the conversation of row `s`: a rule already dealt with it.
constexpr std::string_view kRuleHandled =
    "EXISTS(SELECT 1 FROM autopilot_run r JOIN accounts ac ON ac.id=r.a, json_each(r.did) d WHERE "
    "r.a=s.a AND r.conversation=s.conversation AND r.undone=0 AND (d.value->>'do' IN ('done','remind') OR "
    "(d.value->>'do'='label' AND ac.kind='imap')))";

// Arrivals `s` (rows of `arrival`, `e` their message) the screener may
// hold; ?1 since_ms, ?2 the cursor, ?3 the newest arrival number, ?4 the
// accounts' own addresses as [[account, address], ...], ?5 the page size.
const std::string kToScreen =
    "SELECT s.seq,s.a,s.conversation,s.entry,lower(trim(e.endpoint)),EXISTS(SELECT 1 FROM sender_choice k WHERE "
    "k.a=s.a AND k.sender=lower(trim(e.endpoint)) AND k.choice='no') FROM arrival s JOIN entries e ON "
    "(e.a,e.id)=(s.a,s.entry) JOIN accounts ac ON ac.id=s.a JOIN conversations c ON "
    "(c.a,c.id)=(s.a,s.conversation) WHERE s.seq>?2 AND s.seq<=?3 AND s.at_ms>=?1 AND ac.kind IN "
    "('google','imap') AND e.endpoint IS NOT NULL AND trim(e.endpoint)<>'' "
    "AND NOT EXISTS(SELECT 1 FROM sender_choice k WHERE k.a=s.a AND k.sender=lower(trim(e.endpoint)) AND "
    "k.choice='yes') "
    "AND NOT EXISTS(SELECT 1 FROM blocked_sender b WHERE b.address=lower(trim(e.endpoint))) "
    "AND NOT EXISTS(SELECT 1 FROM correspondent p WHERE p.a=s.a AND p.address=lower(trim(e.endpoint)) AND "
    "p.written) "
    "AND NOT EXISTS(SELECT 1 FROM muted_conversation q WHERE q.a=s.a AND q.conversation=s.conversation) "
    "AND coalesce((SELECT f.bundle FROM filing f WHERE f.a=s.a AND f.id=s.conversation),c.category)='People' "
    "AND NOT EXISTS(SELECT 1 FROM entries x JOIN json_each(?4) o ON o.value->>0=x.a AND "
    "o.value->>1=lower(trim(x.endpoint)) WHERE x.a=s.a AND x.conversation=s.conversation) AND NOT " +
    std::string(kRuleHandled) +
    " AND EXISTS(SELECT 1 FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) WHERE m.a=s.a AND "
    "m.entry=s.entry AND b.role='inbox') "
    "AND NOT EXISTS(SELECT 1 FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) WHERE m.a=s.a AND "
    "m.entry=s.entry AND b.role IN ('junk','trash','sent','drafts')) "
    "AND NOT EXISTS(SELECT 1 FROM arrival w WHERE w.a=s.a AND w.conversation=s.conversation AND w.seq>s.seq AND "
    "w.seq<=?3) "
    "ORDER BY s.seq LIMIT ?5";

// Whether screened row `s` still holds its conversation.
const std::string kHeld =
    "EXISTS(SELECT 1 FROM scope_slot l WHERE l.scope='@live' AND l.a=s.a AND l.id=s.conversation) AND NOT " +
    std::string(kInInbox) +
    " AND NOT EXISTS(SELECT 1 FROM blocked_sender b WHERE b.address=s.sender) "
    "AND NOT EXISTS(SELECT 1 FROM muted_conversation q WHERE q.a=s.a AND q.conversation=s.conversation) "
    "AND NOT " + std::string(kRuleHandled);

}  // namespace

Result<void> Screener::set_sender_choice(std::string_view account, std::string_view sender,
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

Result<void> Screener::set_screener(bool on, std::int64_t now_ms) {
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

Result<std::vector<std::string>> Screener::release_screened(std::string_view account, std::string_view sender) {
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

Result<std::vector<std::tuple<std::string, std::string, std::string>>> Screener::release_all_screened() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string>(
                                  "SELECT s.a,s.conversation,s.sender FROM screened s WHERE " + std::string(kHeld) +
                                  " AND NOT EXISTS(SELECT 1 FROM sender_choice c WHERE c.a=s.a AND "
                                  "c.sender=s.sender AND c.choice IN ('yes','no')) ORDER BY s.a,s.conversation")));
  ORVEL_TRY(conn_.execute("DELETE FROM screened"));
  ORVEL_TRY(tx.commit());
  return rows;
}

Result<std::vector<std::string>> Screener::messages_from(std::string_view account, const std::vector<std::string>& ids,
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

Result<std::optional<std::pair<std::int64_t, std::int64_t>>> Screener::screening() {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, std::int64_t>(
                                  "SELECT since_ms,seen FROM screener WHERE singleton=1")));
  if (rows.empty()) return std::optional<std::pair<std::int64_t, std::int64_t>>();
  return std::optional(std::pair(std::get<0>(rows[0]), std::get<1>(rows[0])));
}

Result<void> Screener::screened_back() {
  ORVEL_TRY(conn_.execute("DELETE FROM screened AS s WHERE " + std::string(kInInbox)));
  return {};
}

Result<std::vector<orvel_api::answer::SenderGroup>> Screener::screened() {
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

Result<screener::ScreenPage> Screener::to_screen(std::int64_t since_ms, std::int64_t cursor, std::int64_t limit) {
  ORVEL_TRY_ASSIGN(const std::int64_t newest,
                   conn_.query_one<std::int64_t>("SELECT coalesce(max(seq),0) FROM arrival"));
  // Mail from one of the person's own addresses makes a conversation theirs.
  ORVEL_TRY_ASSIGN(auto accounts, conn_.query_rows<std::string>(
                                      "SELECT id FROM accounts WHERE kind IN ('google','imap') ORDER BY id"));
  std::vector<std::vector<std::string>> own;
  for (const auto& [account] : accounts) {
    ORVEL_TRY_ASSIGN(auto addresses, store_.reader_reads().own_addresses(account));
    for (const auto& address : addresses) {
      std::string normal = sender_address(address);
      // Text that is not UTF-8 cannot be handed over as JSON.
      if (!normal.empty() && orvel_text::valid_utf8(normal)) own.push_back({account, std::move(normal)});
    }
  }
  const std::string own_json = orvel_core::json::to_text(own);
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::int64_t, std::string, std::string, std::string, std::string, bool>(
                       kToScreen, since_ms, cursor, newest, own_json, limit)));
  screener::ScreenPage page;
  page.full = limit > 0 && static_cast<std::int64_t>(rows.size()) >= limit;
  page.next = page.full ? std::get<0>(rows.back()) : std::max(newest, cursor);
  for (auto& [seq, a, conversation, entry, sender, refused] : rows)
    page.held.push_back({std::move(a), std::move(conversation), std::move(entry), std::move(sender), refused});
  return page;
}

Result<screener::SendersBefore> Screener::senders_before(std::int64_t since_ms, std::int64_t cursor) {
  ORVEL_TRY_ASSIGN(const std::int64_t newest,
                   conn_.query_one<std::int64_t>("SELECT coalesce(max(row_id),0) FROM entries"));
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string>(
                                  "SELECT DISTINCT a,lower(trim(endpoint)) FROM entries WHERE row_id>=?1 AND "
                                  "row_id<=?2 AND date_ms<?3 AND endpoint IS NOT NULL AND trim(endpoint)<>''",
                                  std::min(cursor, newest), newest, since_ms)));
  screener::SendersBefore out;
  out.newest = newest;
  out.pairs.reserve(rows.size());
  for (auto& [a, sender] : rows) out.pairs.emplace_back(std::move(a), std::move(sender));
  return out;
}

Result<std::vector<std::string>> Screener::wrote_before(std::string_view account, const std::vector<std::string>& senders,
                                                        std::int64_t since_ms) {
  std::vector<std::string> asked;
  for (const auto& sender : senders)
    if (orvel_text::valid_utf8(sender) && std::ranges::find(asked, sender) == asked.end()) asked.push_back(sender);
  std::vector<std::string> out;
  if (asked.empty()) return out;
  ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::string>(
                                  "SELECT k.value FROM json_each(?2) k WHERE EXISTS(SELECT 1 FROM entries e WHERE "
                                  "e.a=?1 AND e.date_ms<?3 AND e.endpoint IS NOT NULL AND "
                                  "lower(trim(e.endpoint))=k.value) ORDER BY k.key",
                                  account, orvel_core::json::to_text(asked), since_ms));
  out.reserve(rows.size());
  for (auto& [sender] : rows) out.push_back(std::move(sender));
  return out;
}

Result<bool> Screener::only_new(const screener::Held& held, const std::vector<std::string>& ids, std::int64_t seen) {
  if (std::ranges::find(ids, held.entry) == ids.end()) return false;
  for (const auto& id : ids) {
    if (!orvel_text::valid_utf8(id)) return Err(Error(Error::Invalid{"message ids"}));
  }
  // Each id once, every one an arrival after `seen` from the candidate's
  // sender: a repeated id leaves the count short.
  ORVEL_TRY_ASSIGN(const std::int64_t fresh,
                   conn_.query_one<std::int64_t>(
                       "SELECT count(DISTINCT k.value) FROM json_each(?2) k WHERE EXISTS(SELECT 1 FROM entries e "
                       "WHERE e.a=?1 AND e.id=k.value AND e.endpoint IS NOT NULL AND lower(trim(e.endpoint))=?3) "
                       "AND EXISTS(SELECT 1 FROM arrival v WHERE v.a=?1 AND v.entry=k.value AND v.seq>?4)",
                       held.a, orvel_core::json::to_text(ids), held.sender, seen));
  return fresh == static_cast<std::int64_t>(ids.size());
}

Result<bool> Screener::screen(const screener::Held& held, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto n, conn_.execute("INSERT OR IGNORE INTO screened(a,conversation,sender,at_ms) "
                                         "VALUES(?1,?2,?3,?4)",
                                         held.a, held.conversation, held.sender, now_ms));
  return n == 1;
}

Result<void> Screener::unscreen(const screener::Held& held) {
  ORVEL_TRY(conn_.execute("DELETE FROM screened WHERE a=?1 AND conversation=?2 AND sender=?3", held.a,
                          held.conversation, held.sender));
  return {};
}

Result<void> Screener::screener_seen(std::int64_t seq) {
  ORVEL_TRY(conn_.execute("UPDATE screener SET seen=max(seen,?1) WHERE singleton=1", seq));
  return {};
}

}  // namespace triage

}  // namespace orvel_store
