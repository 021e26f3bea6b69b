// The inbox sorted by sender for tidying up: the senders that fill the
// combined inbox with two or more conversations, busiest first. Reads only.

#include <algorithm>
#include <map>
#include <set>

#include "orvel_api/answer/sender.hpp"
#include "orvel_api/mail.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sender_address.hpp"
#include "orvel_store/triage/screener.hpp"

namespace orvel_store::triage {

namespace {

// One sender's group while the list is built; each conversation keeps the
// message that made it the sender's.
struct SenderGroupRows {
  orvel_api::answer::SenderGroup group;
  std::vector<std::string> messages;
};

constexpr std::size_t kUnsubscribeLooks = 10;

}  // namespace

Result<std::vector<orvel_api::answer::SenderGroup>> Screener::sender_groups(std::size_t limit) {
  ORVEL_TRY_ASSIGN(auto ids, conn_.query_rows<std::string>(
                                 "SELECT id FROM accounts WHERE kind<>'synthetic' ORDER BY rowid"));
  if (ids.empty()) {
    ORVEL_TRY_ASSIGN(ids, conn_.query_rows<std::string>("SELECT id FROM accounts ORDER BY rowid"));
  }
  // Mail from any of the person's own addresses never counts for a sender.
  std::set<std::string> own;
  for (const auto& [account] : ids) {
    ORVEL_TRY_ASSIGN(auto addresses, store_.reader_reads().own_addresses(account));
    for (const auto& a : addresses) {
      auto normal = sender_address(a);
      if (!normal.empty()) own.insert(std::move(normal));
    }
  }
  std::map<std::string, std::set<std::string>, std::less<>> kept;
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  if (schema->sender_choice) {
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string>(
                                    "SELECT a,sender FROM sender_choice WHERE choice='keep'")));
    for (auto& [account, sender] : rows) kept[account].insert(std::move(sender));
  }
  std::string mine;
  for (std::size_t i = 0; i < own.size(); ++i) mine += (i ? ",?" : "?") + std::to_string(i + 2);
  const std::string sql =
      "SELECT s.id,s.u,s.date,e.id,lower(trim(e.endpoint)),e.author,c.title FROM scope_slot s JOIN conversations c "
      "ON c.a=s.a AND c.id=s.id JOIN entries e ON e.row_id=(SELECT x.row_id FROM entries x WHERE x.a=s.a AND "
      "x.conversation=s.id AND x.endpoint IS NOT NULL" +
      (own.empty() ? std::string() : " AND lower(trim(x.endpoint)) NOT IN (" + mine + ")") +
      " ORDER BY x.date_ms DESC,x.row_id DESC LIMIT 1) WHERE s.scope='@inboxes' AND s.a=?1 ORDER BY s.date "
      "DESC,s.id";
  std::vector<SenderGroupRows> groups;
  for (const auto& [account] : ids) {
    // Its text depends on the own addresses: kept out of the statement cache.
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare_once(sql));
    ORVEL_TRY(st.bind(1, account));
    int at = 2;
    for (const auto& a : own) ORVEL_TRY(st.bind(at++, a));
    ORVEL_TRY_ASSIGN(auto rows,
                     (st.rows<std::string, std::int64_t, std::int64_t, std::string, std::string, std::string,
                              std::string>()));
    const auto kept_here = kept.find(account);
    std::map<std::string, std::size_t, std::less<>> place;
    for (auto& [conversation, u, date, message, sender, author, title] : rows) {
      if (sender.empty()) continue;
      if (kept_here != kept.end() && kept_here->second.contains(sender)) continue;
      auto [it, fresh] = place.try_emplace(sender, groups.size());
      if (fresh) {
        SenderGroupRows g;
        g.group.account = account;
        g.group.sender = sender;
        const std::string_view name = orvel_core::unicode::trim(author);
        g.group.name = name.empty() ? sender : std::string(name);
        g.group.subject = std::move(title);
        g.group.latest_ms = date;
        groups.push_back(std::move(g));
      }
      auto& g = groups[it->second];
      if (u > 0) ++g.group.unread;
      g.group.conversations.push_back(std::move(conversation));
      g.messages.push_back(std::move(message));
    }
  }
  std::erase_if(groups, [](const auto& g) { return g.messages.size() < 2; });
  std::stable_sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) {
    if (x.messages.size() != y.messages.size()) return x.messages.size() > y.messages.size();
    if (x.group.latest_ms != y.group.latest_ms) return x.group.latest_ms > y.group.latest_ms;
    return x.group.sender < y.group.sender;
  });
  if (groups.size() > limit) groups.resize(limit);
  std::vector<orvel_api::answer::SenderGroup> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    const std::size_t looks = std::min(kUnsubscribeLooks, g.messages.size());
    for (std::size_t i = 0; i < looks; ++i) {
      ORVEL_TRY_ASSIGN(auto means, store_.mail_facts().unsubscribe(g.group.account, g.messages[i]));
      if (means) {
        g.group.unsubscribe = std::tuple(g.messages[i], g.group.conversations[i], std::move(*means));
        break;
      }
    }
    out.push_back(std::move(g.group));
  }
  return out;
}

}  // namespace orvel_store::triage
