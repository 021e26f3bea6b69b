// Cards: what a list shows for one conversation in one scope, built from the
// scope's slots and the mail tables, and the own address each card's newest
// message arrived at.

#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "orvel_core/json/json.hpp"
#include "orvel_core/json/writer.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_store {

namespace {

bool card_same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool card_among(const std::vector<std::string>& list, std::string_view address) {
  for (const auto& x : list)
    if (card_same_address(x, address)) return true;
  return false;
}

}  // namespace

namespace projection {

// The drafts boxes hold few messages: their set is built once per statement
// and each message is looked up in it, where a probe of the message's
// memberships and their boxes would run once per message.
std::string draft(std::string_view alias) {
  std::string sql = "(";
  sql += alias;
  sql += ".a,";
  sql += alias;
  sql += ".id) IN(SELECT dm.a,dm.entry FROM collections db CROSS JOIN memberships dm INDEXED BY "
         "in_scope ON (dm.box,dm.a)=(db.id,db.a) WHERE db.role='drafts')";
  return sql;
}

std::string real(std::string_view alias) {
  std::string sql = "(NOT " + draft(alias) +
                    " OR NOT EXISTS(SELECT 1 FROM entries o WHERE (o.a,o.conversation)=(";
  sql += alias;
  sql += ".a,";
  sql += alias;
  sql += ".conversation) AND NOT " + draft("o") + "))";
  return sql;
}

std::string newest(std::string_view conversation, std::string_view column) {
  const auto pick = [&](bool skip_drafts) {
    std::string sql = "(SELECT ";
    sql += column;
    sql += " FROM entries e WHERE (e.a,e.conversation)=(";
    sql += conversation;
    sql += ")";
    if (skip_drafts) sql += " AND NOT " + draft("e");
    sql += " ORDER BY date_ms DESC,id DESC LIMIT 1)";
    return sql;
  };
  return "coalesce(" + pick(true) + "," + pick(false) + ")";
}

std::string shown(std::string_view column) {
  std::string sql(column);
  sql +=
      " IN(SELECT id FROM accounts WHERE kind!='synthetic' OR NOT EXISTS(SELECT 1 FROM accounts "
      "WHERE kind!='synthetic'))";
  return sql;
}

std::string card_columns(bool active_writes, bool fresh) {
  const std::string unread =
      active_writes ? "coalesce(" + write_latest_expr("e.a", "e.id", "'unread'") + ",e.unread)"
                    : std::string("e.unread");
  std::string sql =
      "x.a,x.id,c.title,x.date,x.kind,x.team,x.u,x.f,"
      "EXISTS(SELECT 1 FROM entries e CROSS JOIN parts p ON (e.a,e.id)=(p.a,p.entry) AND "
      "p.filename IS NOT NULL WHERE (e.a,e.conversation)=(c.a,c.id)) OR (EXISTS(SELECT 1 FROM "
      "accounts ac WHERE ac.id=c.a AND ac.kind='google') AND EXISTS(SELECT 1 FROM entries e CROSS "
      "JOIN mail_signals s ON (s.a,s.entry)=(e.a,e.id) WHERE (e.a,e.conversation)=(c.a,c.id) AND "
      "s.bits&128)) OR EXISTS(SELECT 1 FROM entries e CROSS JOIN "
      "server_attachment g ON (g.a,g.entry)=(e.a,e.id) WHERE (e.a,e.conversation)=(c.a,c.id)),"
      "x.invite,(SELECT count(*) FROM entries e WHERE (e.a,e.conversation)=(c.a,c.id) AND " +
      real("e") +
      "),last.author,substr(coalesce(nullif(last.preview,''),(SELECT text FROM imap_snippet WHERE "
      "(a,entry)=(last.a,last.id)),''),1,2048),";
  if (fresh) sql += "x.fresh,";
  sql += "last.endpoint,CASE WHEN x.u=0 THEN 0 ELSE (SELECT count(*) FROM entries e WHERE "
         "(e.a,e.conversation)=(c.a,c.id) AND " +
         unread + " AND NOT " + draft("e") +
         ") END,EXISTS(SELECT 1 FROM entries e WHERE (e.a,e.conversation)=(c.a,c.id) AND " +
         draft("e") + ") OR EXISTS(SELECT 1 FROM compose_draft d WHERE d.a=c.a AND "
         "json_extract(d.data,'$.thread')=c.id),coalesce((SELECT basis FROM filing f WHERE "
         "(f.a,f.id)=(c.a,c.id)),''),last.id";
  return sql;
}

Result<std::pair<orvel_api::mail::Card, bool>> card_row(const Statement& row, bool fresh) {
  orvel_api::mail::Card card;
  bool flag = false;
  ORVEL_TRY_ASSIGN(card.account, row.column<std::string>(0));
  ORVEL_TRY_ASSIGN(card.id, row.column<std::string>(1));
  ORVEL_TRY_ASSIGN(card.subject, row.column<std::string>(2));
  ORVEL_TRY_ASSIGN(card.date, row.column<std::int64_t>(3));
  ORVEL_TRY_ASSIGN(card.category, row.column<std::string>(4));
  ORVEL_TRY_ASSIGN(card.team, row.column<bool>(5));
  ORVEL_TRY_ASSIGN(card.unread, row.column<bool>(6));
  ORVEL_TRY_ASSIGN(card.starred, row.column<bool>(7));
  ORVEL_TRY_ASSIGN(card.attachment, row.column<bool>(8));
  ORVEL_TRY_ASSIGN(card.invite, row.column<bool>(9));
  ORVEL_TRY_ASSIGN(card.messages, row.column<std::uint64_t>(10));
  ORVEL_TRY_ASSIGN(card.sender, row.column<std::string>(11));
  ORVEL_TRY_ASSIGN(card.preview, row.column<std::string>(12));
  int i = 13;
  if (fresh) {
    ORVEL_TRY_ASSIGN(flag, row.column<bool>(i++));
  }
  ORVEL_TRY_ASSIGN(card.sender_address, row.column<std::optional<std::string>>(i++));
  ORVEL_TRY_ASSIGN(card.unread_count, row.column<std::uint64_t>(i++));
  ORVEL_TRY_ASSIGN(card.draft, row.column<bool>(i++));
  ORVEL_TRY_ASSIGN(card.basis, row.column<std::string>(i++));
  ORVEL_TRY_ASSIGN(card.arrived_at, row.column<std::optional<std::string>>(i++));
  return std::pair{std::move(card), flag};
}


std::optional<std::string> arrival(const std::vector<std::string>& own,
                                   const std::optional<std::string>& self,
                                   const std::vector<std::string>& delivery,
                                   const std::vector<std::string>& to,
                                   const std::vector<std::string>& cc) {
  const auto is_self = [&](std::string_view a) { return self && card_same_address(a, *self); };
  for (const auto& d : delivery)
    if (card_among(own, d) && !is_self(d)) return d;
  for (const auto& d : delivery)
    if (is_self(d) && (card_among(to, d) || card_among(cc, d))) return d;
  for (const auto& list : {&to, &cc})
    for (const auto& r : *list)
      if (card_among(own, r)) return r;
  for (const auto& d : delivery)
    if (card_among(own, d)) return d;
  return std::nullopt;
}

}  // namespace projection

Result<std::vector<orvel_api::mail::Card>> projection::ReadModel::read_cards_where(
    std::string_view scope, std::optional<std::string_view> id,
    std::optional<std::string_view> keys) {
  ORVEL_TRY_ASSIGN(auto list, list_scope(scope, orvel_core::time::now_ms()));
  ORVEL_TRY_ASSIGN(auto writes, has_active_writes());

  std::string sql = "SELECT " + projection::card_columns(writes, false) + " FROM ";
  if (keys) sql += "(SELECT value->>0 ka,value->>1 kid FROM json_each(?5)) k CROSS JOIN ";
  sql += list.slots("?4", "") + " x";
  if (keys) sql += " ON (x.a,x.id)=(k.ka,k.kid)";
  sql += " CROSS JOIN conversations c ON (c.a,c.id)=(x.a,x.id) CROSS JOIN entries last ON "
         "last.row_id=" +
         projection::newest("c.a,c.id", "e.row_id") + " WHERE x.scope=?1";
  if (!keys && id) sql += " AND x.id=?2";
  sql += " AND " + projection::shown("x.a") + " ORDER BY x.date DESC,x.a,x.id";

  std::vector<orvel_api::mail::Card> cards;
  {
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare(sql));
    ORVEL_TRY(st.bind_all(scope, id, std::nullopt, list.since));
    if (keys) {
      ORVEL_TRY(st.bind(5, *keys));
    }
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto row, projection::card_row(st, false));
      cards.push_back(std::move(row.first));
    }
  }
  return card_arrivals(std::move(cards));
}

Result<std::vector<orvel_api::mail::Card>> projection::ReadModel::cards_for(
    std::string_view scope, const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<orvel_api::mail::Card> out;
  if (keys.empty()) return out;
  constexpr std::size_t kBatch = 500;
  std::map<std::pair<std::string, std::string>, orvel_api::mail::Card> found;
  for (std::size_t at = 0; at < keys.size(); at += kBatch) {
    std::string list = "[";
    for (std::size_t i = at; i < std::min(keys.size(), at + kBatch); ++i) {
      if (i > at) list += ',';
      list += '[';
      orvel_core::json::append_quoted(list, keys[i].first);
      list += ',';
      orvel_core::json::append_quoted(list, keys[i].second);
      list += ']';
    }
    list += ']';
    ORVEL_TRY_ASSIGN(auto cards, read_cards_where(scope, std::nullopt, list));
    for (auto& card : cards) {
      auto key = std::pair{card.account, card.id};
      found.insert_or_assign(std::move(key), std::move(card));
    }
  }
  for (const auto& key : keys) {
    auto it = found.find(key);
    if (it == found.end()) continue;
    out.push_back(std::move(it->second));
    found.erase(it);
  }
  return out;
}

namespace {

// The arrival facts of one message.
struct ArrivalFacts {
  bool found = false;  // the message row was read
  std::optional<std::string> sender;
  std::vector<std::string> delivery;
  std::vector<std::string> to;
  std::vector<std::string> cc;
};

std::vector<std::string> card_delivery_list(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = orvel_core::json::from_text<std::vector<std::string>>(*text);
  return parsed ? std::move(*parsed) : std::vector<std::string>{};
}

using CardMessageKey = std::pair<std::string, std::string>;

// Fills `facts` for the messages of `batch`; a statement that fails leaves
// its part empty and a row that cannot be read is skipped.
void read_arrival_facts(Connection& conn, const std::vector<CardMessageKey>& batch,
                        std::map<CardMessageKey, ArrivalFacts>& facts) {
  std::string prefix = "WITH keys(a,e) AS (VALUES ";
  for (std::size_t i = 0; i < batch.size(); ++i) prefix += i ? ",(?,?)" : "(?,?)";
  prefix += ") ";
  const auto run = [&](const std::string& tail, auto&& each) {
    auto st = conn.prepare(prefix + tail);
    if (!st) return;
    int n = 0;
    for (const auto& [a, e] : batch) {
      if (!st->bind(++n, a) || !st->bind(++n, e)) return;
    }
    for (;;) {
      auto has = st->step();
      if (!has || !*has) return;
      each(*st);
    }
  };
  run("SELECT k.a,k.e,e.endpoint,h.delivery_addresses FROM keys k JOIN entries e ON "
      "(e.a,e.id)=(k.a,k.e) LEFT JOIN compose_headers h ON (h.a,h.entry)=(k.a,k.e)",
      [&](const Statement& st) {
        auto row = st.row<std::string, std::string, std::optional<std::string>,
                          std::optional<std::string>>();
        if (!row) return;
        auto& [a, e, sender, delivery] = *row;
        auto& f = facts[{a, e}];
        f.found = true;
        f.sender = std::move(sender);
        f.delivery = card_delivery_list(delivery);
      });
  run("SELECT k.a,k.e,r.role,r.endpoint FROM keys k JOIN recipients r ON (r.a,r.entry)=(k.a,k.e) "
      "WHERE r.role IN ('to','cc') AND r.endpoint IS NOT NULL ORDER BY k.a,k.e,r.role,r.ordinal",
      [&](const Statement& st) {
        auto row = st.row<std::string, std::string, std::string, std::string>();
        if (!row) return;
        auto& [a, e, role, endpoint] = *row;
        auto it = facts.find({a, e});
        if (it == facts.end()) it = facts.emplace(CardMessageKey{a, e}, ArrivalFacts{}).first;
        (role == "to" ? it->second.to : it->second.cc).push_back(std::move(endpoint));
      });
}

}  // namespace

std::vector<orvel_api::mail::Card> projection::ReadModel::card_arrivals(
    std::vector<orvel_api::mail::Card> cards) {
  struct Own {
    std::vector<std::string> addresses;
    std::optional<std::string> self;
  };
  std::unordered_map<std::string, Own> own;
  struct Wanted {
    std::size_t at;
    CardMessageKey key;
  };
  std::vector<Wanted> wanted;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    auto entry = std::exchange(cards[i].arrived_at, std::nullopt);
    if (!entry) continue;
    auto it = own.find(cards[i].account);
    if (it == own.end()) {
      Own o;
      if (auto a = store_.reader_reads().own_addresses(cards[i].account)) o.addresses = std::move(*a);
      if (auto id = store_.reader_reads().identity(cards[i].account)) o.self = std::move(id->second);
      it = own.emplace(cards[i].account, std::move(o)).first;
    }
    if (it->second.addresses.empty()) continue;
    wanted.push_back({i, {cards[i].account, std::move(*entry)}});
  }

  constexpr std::size_t kBatch = 200;
  for (std::size_t at = 0; at < wanted.size(); at += kBatch) {
    const std::size_t end = std::min(wanted.size(), at + kBatch);
    std::vector<CardMessageKey> batch;
    for (std::size_t i = at; i < end; ++i) batch.push_back(wanted[i].key);
    std::map<CardMessageKey, ArrivalFacts> facts;
    read_arrival_facts(conn_, batch, facts);
    for (std::size_t i = at; i < end; ++i) {
      auto f = facts.find(wanted[i].key);
      if (f == facts.end() || !f->second.found) continue;
      const Own& o = own.at(wanted[i].key.first);
      // The person's own message arrived nowhere.
      if (f->second.sender && card_among(o.addresses, *f->second.sender)) continue;
      cards[wanted[i].at].arrived_at = projection::arrival(o.addresses, o.self, f->second.delivery,
                                                           f->second.to, f->second.cc);
    }
  }
  return cards;
}

namespace projection {

Result<std::vector<std::optional<std::string>>> arrivals(Store& store, std::string_view account,
                                                         const std::vector<std::string>& entries) {
  std::vector<std::optional<std::string>> out(entries.size());
  ORVEL_TRY_ASSIGN(auto own, store.reader_reads().own_addresses(account));
  if (own.empty()) return out;
  std::optional<std::string> self;
  if (auto id = store.reader_reads().identity(account)) self = std::move(id->second);
  constexpr std::size_t kBatch = 200;
  for (std::size_t at = 0; at < entries.size(); at += kBatch) {
    const std::size_t end = std::min(entries.size(), at + kBatch);
    std::vector<CardMessageKey> batch;
    for (std::size_t i = at; i < end; ++i) batch.emplace_back(std::string(account), entries[i]);
    std::map<CardMessageKey, ArrivalFacts> facts;
    read_arrival_facts(store.connection(), batch, facts);
    for (std::size_t i = at; i < end; ++i) {
      auto f = facts.find(batch[i - at]);
      if (f == facts.end() || !f->second.found) continue;
      if (f->second.sender && card_among(own, *f->second.sender)) continue;
      out[i] = arrival(own, self, f->second.delivery, f->second.to, f->second.cc);
    }
  }
  return out;
}

}  // namespace projection

}  // namespace orvel_store
