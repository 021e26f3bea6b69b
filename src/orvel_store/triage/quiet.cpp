// Mutes and blocks: who and what the person silenced, and the cursor over
// the message rows from which new mail is judged against them.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "orvel_api/quiet.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/triage/triage.hpp"
#include "orvel_store/triage/triage_turns.hpp"

namespace orvel_store {

namespace {

constexpr std::int64_t kUndoWindowMs = 15'000;

// How mutes and blocks compare addresses: trimmed, in lower case.
std::string quiet_address(std::string_view address) { return people::lower(orvel_core::unicode::trim(address)); }

}  // namespace

namespace quiet {

bool to_person_alone(const std::vector<std::string>& recipients, const std::vector<std::string>& own) {
  if (recipients.empty()) return false;
  return std::ranges::all_of(recipients, [&](const std::string& r) {
    const std::string normal = quiet_address(r);
    return std::ranges::any_of(own, [&](const std::string& o) { return quiet_address(o) == normal; });
  });
}

Result<bool> to_person_alone(Connection& conn, std::string_view account, std::string_view entry,
                             const std::vector<std::string>& own) {
  ORVEL_TRY_ASSIGN(auto rows, conn.query_rows<std::optional<std::string>>(
                                  "SELECT endpoint FROM recipients WHERE a=?1 AND entry=?2 AND role IN ('to','cc')",
                                  account, entry));
  std::vector<std::string> recipients;
  for (auto& [r] : rows) {
    if (!r) return false;
    recipients.push_back(std::move(*r));
  }
  return to_person_alone(recipients, own);
}

}  // namespace quiet

namespace triage {

Result<orvel_api::quiet::Quiet> Triage::quiet() {
  orvel_api::quiet::Quiet out;
  ORVEL_TRY_ASSIGN(auto muted, (conn_.query_rows<std::string, std::string, std::int64_t>(
                                   "SELECT a,conversation,at_ms FROM muted_conversation "
                                   "ORDER BY at_ms DESC,a,conversation")));
  for (auto& [a, conversation, at_ms] : muted) out.muted.push_back({std::move(a), std::move(conversation), at_ms});
  ORVEL_TRY_ASSIGN(auto blocked, (conn_.query_rows<std::string, std::string, std::int64_t>(
                                     "SELECT address,name,at_ms FROM blocked_sender ORDER BY at_ms DESC,address")));
  for (auto& [address, name, at_ms] : blocked) out.blocked.push_back({std::move(address), std::move(name), at_ms});
  return out;
}

Result<void> Triage::start_cursor() {
  ORVEL_TRY_ASSIGN(const bool any, conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM muted_conversation) OR "
                                                         "EXISTS(SELECT 1 FROM blocked_sender)"));
  // Only mail that arrives after the first mute or block is judged.
  if (any) return {};
  ORVEL_TRY(conn_.execute(
      "INSERT OR REPLACE INTO quiet_seen(id,row_id) VALUES(1,(SELECT coalesce(max(row_id),0) FROM entries))"));
  return {};
}

Result<bool> Triage::mute_set(std::string_view account, std::string_view conversation, bool on, std::int64_t at_ms) {
  if (!on) {
    ORVEL_TRY_ASSIGN(auto n, conn_.execute("DELETE FROM muted_conversation WHERE a=?1 AND conversation=?2", account,
                                           conversation));
    return n > 0;
  }
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(start_cursor());
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO muted_conversation(a,conversation,at_ms) VALUES(?1,?2,?3)",
                          account, conversation, at_ms));
  ORVEL_TRY(tx.commit());
  return true;
}

Result<bool> Triage::block_set(std::string_view address, std::string_view name, bool on,
                               const std::optional<std::pair<std::string, std::string>>& from, std::int64_t at_ms) {
  const std::string normal = quiet_address(address);
  if (normal.find('@') == std::string::npos) return Err(Error(Error::Invalid{"not an address"}));
  if (!on) {
    ORVEL_TRY_ASSIGN(auto n, conn_.execute("DELETE FROM blocked_sender WHERE address=?1", normal));
    return n > 0;
  }
  std::optional<std::string_view> from_a;
  std::optional<std::string_view> from_conversation;
  if (from) {
    from_a = from->first;
    from_conversation = from->second;
  }
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(start_cursor());
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO blocked_sender(address,name,at_ms,from_a,from_conversation) "
                          "VALUES(?1,?2,?3,?4,?5)",
                          normal, orvel_core::unicode::trim(name), at_ms, from_a, from_conversation));
  ORVEL_TRY(tx.commit());
  return true;
}

Result<bool> Triage::quiet_undone(std::int64_t group) {
  ORVEL_TRY_ASSIGN(auto made, (conn_.query_rows<std::optional<std::string>, std::int64_t>(
                                  "SELECT a,created FROM write_group WHERE id=?1", group)));
  if (made.empty() || !std::get<0>(made.front())) return false;
  const std::string account = *std::get<0>(made.front());
  const std::int64_t created = std::get<1>(made.front());
  ORVEL_TRY_ASSIGN(auto threads,
                   conn_.query_rows<std::string>("SELECT DISTINCT thread FROM write_job WHERE op=?1", group));
  std::int64_t removed = 0;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  for (const auto& [thread] : threads) {
    ORVEL_TRY_ASSIGN(auto m, conn_.execute("DELETE FROM muted_conversation WHERE a=?1 AND conversation=?2 AND "
                                           "abs(at_ms-?3)<=?4",
                                           account, thread, created, kUndoWindowMs));
    ORVEL_TRY_ASSIGN(auto b, conn_.execute("DELETE FROM blocked_sender WHERE from_a=?1 AND from_conversation=?2 "
                                           "AND abs(at_ms-?3)<=?4",
                                           account, thread, created, kUndoWindowMs));
    removed += m + b;
  }
  ORVEL_TRY(tx.commit());
  return removed > 0;
}

Result<std::vector<quiet::QuietHit>> Triage::quiet_scan() {
  std::vector<quiet::QuietHit> hits;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(const std::int64_t newest,
                   conn_.query_one<std::int64_t>("SELECT coalesce(max(row_id),0) FROM entries"));
  ORVEL_TRY_ASSIGN(auto cursor, conn_.query_optional<std::int64_t>("SELECT row_id FROM quiet_seen WHERE id=1"));
  // Without a cursor nothing was muted or blocked yet: nothing older is judged.
  const std::int64_t from = cursor ? *cursor : newest;
  ORVEL_TRY_ASSIGN(const bool any, conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM muted_conversation) OR "
                                                         "EXISTS(SELECT 1 FROM blocked_sender)"));
  if (any && from < newest) {
    ORVEL_TRY_ASSIGN(auto blocked_rows, conn_.query_rows<std::string>("SELECT address FROM blocked_sender"));
    std::set<std::string, std::less<>> blocked;
    for (auto& [address] : blocked_rows) blocked.insert(std::move(address));
    // Per message: its sender, already put away in the trash or junk, in a
    // muted conversation, in an inbox.
    ORVEL_TRY_ASSIGN(auto rows,
                     (conn_.query_rows<std::string, std::string, std::string, std::optional<std::string>, bool, bool,
                                       bool>(
                         "SELECT e.a,e.id,e.conversation,e.endpoint,EXISTS(SELECT 1 FROM "
                         "memberships m JOIN collections c ON (c.a,c.id)=(m.a,m.box) WHERE m.a=e.a AND "
                         "m.entry=e.id AND c.role IN ('trash','junk')),EXISTS(SELECT 1 FROM muted_conversation q "
                         "WHERE q.a=e.a AND q.conversation=e.conversation),EXISTS(SELECT 1 FROM memberships m "
                         "JOIN collections c ON (c.a,c.id)=(m.a,m.box) WHERE m.a=e.a AND m.entry=e.id AND "
                         "c.role='inbox') FROM entries e WHERE e.row_id>?1 AND e.row_id<=?2 ORDER BY e.row_id",
                         from, newest)));
    std::map<std::string, std::vector<std::string>, std::less<>> own;
    std::map<std::tuple<std::string, std::string, bool>, std::size_t> at;
    for (auto& [a, id, conversation, endpoint, put_away, muted, in_inbox] : rows) {
      auto mine = own.find(a);
      if (mine == own.end()) {
        ORVEL_TRY_ASSIGN(auto addresses, own_followup_addresses(a));
        for (auto& address : addresses) address = quiet_address(address);
        mine = own.emplace(a, std::move(addresses)).first;
      }
      std::optional<std::string> sender;
      if (endpoint) sender = quiet_address(*endpoint);
      // The person's own mail is neither blocked nor muted.
      const bool from_self = sender && std::ranges::find(mine->second, *sender) != mine->second.end();
      bool hit_blocked = false;
      if (sender && !from_self && blocked.contains(*sender) && !put_away) {
        hit_blocked = true;
      } else if (muted && !from_self && in_inbox) {
        // Mail written to the person alone still reaches the inbox.
        ORVEL_TRY_ASSIGN(auto alone, quiet::to_person_alone(conn_, a, id, mine->second));
        if (alone) continue;
      } else {
        continue;
      }
      auto [slot, fresh] = at.try_emplace({a, conversation, hit_blocked}, hits.size());
      if (fresh) hits.push_back(quiet::QuietHit{a, conversation, {}, hit_blocked});
      hits[slot->second].messages.push_back(std::move(id));
    }
  }
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO quiet_seen(id,row_id) VALUES(1,?1)", newest));
  ORVEL_TRY(tx.commit());
  return hits;
}

Result<bool> Triage::quiet_pending() {
  return conn_.query_one<bool>(
      "SELECT (EXISTS(SELECT 1 FROM muted_conversation) OR EXISTS(SELECT 1 FROM blocked_sender)) AND "
      "EXISTS(SELECT 1 FROM entries WHERE row_id>(SELECT row_id FROM quiet_seen WHERE id=1))");
}

}  // namespace triage

}  // namespace orvel_store
