// The pages a lead builds for its followers: the seed for a follower that has
// nothing yet, else the change log after the follower's position, each mark
// turned into the items that bring the copy up to the present. A page is cut
// by a count of conversations and a count of bytes and never splits the
// items of one mark; it is read in one read transaction and writes nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_store/repl/steps.hpp"

namespace orvel_store::repl {

namespace {

constexpr std::size_t kFeedCursorBytes = 256;
constexpr std::uint64_t kFeedConversations = 200;

constexpr std::string_view kMovesSql =
    "WITH RECURSIVE moves(seq,src,dst) AS (SELECT k.seq,k.id->>0,k.id->>1 FROM entries e CROSS JOIN repl_mark k "
    "WHERE e.a=?1 AND e.conversation=?2 AND k.a=?1 AND k.kind='r' AND k.id->>1=e.id AND k.seq>?3 UNION "
    "SELECT k.seq,k.id->>0,k.id->>1 FROM moves m CROSS JOIN repl_mark k WHERE k.a=?1 AND k.kind='r' AND "
    "k.id->>1=m.src AND k.seq>?3 AND k.seq<m.seq) SELECT seq,src,dst FROM moves";

Error feed_error(Kept text) { return Error(Error::Invalid{text}); }

const Item::Conversation* as_conversation(const Item& item) { return std::get_if<Item::Conversation>(&item.v); }

// What a page being built needs for each mark.
struct Feed {
  Connection& conn;
  std::string_view account;
  const SkipBody& skip_body;
  Statement& snapshot;  // the conversation statement, prepared once for the page
};

Result<void> push_conversation(Feed& f, std::string_view id, std::vector<Item>& items) {
  ORVEL_TRY_ASSIGN(auto item, conversation(f.snapshot, f.account, id));
  items.push_back(std::move(item));
  return {};
}

// The items of one mark, in apply order.
Result<std::vector<Item>> mark_items(Feed& f, std::int64_t seq, std::string_view kind, const std::string& id) {
  std::vector<Item> items;
  if (kind == "k") return items;
  if (kind == "c") {
    ORVEL_TRY(push_conversation(f, id, items));
    return items;
  }
  if (kind == "j") {
    ORVEL_TRY(outcome_items(f.conn, f.account, id, items));
    return items;
  }
  if (kind == "s") {
    ORVEL_TRY(sent_items(f.conn, f.account, id, items));
    return items;
  }
  // The other kinds name two things as a JSON array of two texts.
  ORVEL_TRY_ASSIGN(auto pair, (parse<std::pair<std::string, std::string>>(id)));
  auto& [first, second] = pair;
  if (kind == "m") {
    // The conversation the entry joined first, then the one it left.
    ORVEL_TRY(push_conversation(f, second, items));
    ORVEL_TRY(push_conversation(f, first, items));
    return items;
  }
  if (kind == "r") {
    items.emplace_back(Item::Rebind{first, second});
    ORVEL_TRY_ASSIGN(auto home, f.conn.query_optional<std::string>(
                                    "SELECT conversation FROM entries WHERE a=?1 AND id=?2", f.account, second));
    if (home) ORVEL_TRY(push_conversation(f, *home, items));
    return items;
  }
  // A stored body: first, second are the entry and the part.
  if (f.skip_body && f.skip_body(first, second)) return items;
  ORVEL_TRY_ASSIGN(auto stored, (f.conn.query_rows<std::vector<std::uint8_t>, std::optional<std::string>>(
                                    "SELECT original,readable FROM parts WHERE a=?1 AND entry=?2 AND id=?3 AND "
                                    "original IS NOT NULL",
                                    f.account, first, second)));
  if (stored.empty()) return items;
  // A conversation marked again later in the log goes before its body, so
  // that the follower holds the entry the body belongs to.
  ORVEL_TRY_ASSIGN(auto later, f.conn.query_optional<std::string>(
                                   "SELECT e.conversation FROM entries e JOIN repl_mark k ON k.a=e.a AND "
                                   "k.kind='c' AND k.id=e.conversation WHERE e.a=?1 AND e.id=?2 AND k.seq>?3",
                                   f.account, first, seq));
  if (later) ORVEL_TRY(push_conversation(f, *later, items));
  auto& [original, readable] = stored.front();
  items.emplace_back(
      Item::Body{first, second, orvel_api::bytes::Bytes(std::move(original)), std::move(readable)});
  return items;
}

}  // namespace

std::string_view moves_sql() { return kMovesSql; }

Result<void> before_snapshot(Statement& moves, std::string_view account, std::uint64_t after,
                             std::vector<Item>& items) {
  std::map<std::int64_t, std::pair<std::string, std::string>> renames;
  for (const Item& item : items) {
    const auto* c = as_conversation(item);
    if (!c || !c->state) continue;
    sqlite3_reset(moves.get());
    ORVEL_TRY(moves.bind_all(account, c->id, after));
    ORVEL_TRY_ASSIGN(auto rows, (moves.rows<std::int64_t, std::string, std::string>()));
    for (auto& [seq, from, to] : rows) renames.try_emplace(seq, std::move(from), std::move(to));
  }
  if (renames.empty()) return {};
  std::vector<Item> out;
  out.reserve(renames.size() + items.size());
  for (auto& [seq, rename] : renames) out.emplace_back(Item::Rebind{std::move(rename.first), std::move(rename.second)});
  for (Item& item : items) out.push_back(std::move(item));
  items = std::move(out);
  return {};
}

Result<Page> Replication::page(std::string_view account, std::uint64_t after, const std::optional<std::string>& resume,
                               std::size_t max_bytes, const SkipBody& skip_body) {
  if (resume && (resume->size() > kFeedCursorBytes || after != 0)) return Err(feed_error("seed position"));
  // Dropped on any failure, which ends the read.
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto head,
                   conn_.query_one<std::uint64_t>("SELECT coalesce(max(seq),0) FROM repl_mark WHERE a=?1", account));
  ORVEL_TRY_ASSIGN(auto lead, led(account));
  if (after > head) return Err(feed_error("feed position"));

  Page page;
  page.term = lead ? lead->term : 0;
  page.after = after;
  page.to = after;
  page.head = head;
  page.caught_up = true;
  page.resume = resume;

  if (after == 0) {
    ORVEL_TRY_ASSIGN(page, seed_page(conn_, account, resume, max_bytes, skip_body, std::move(page)));
    ORVEL_TRY(tx.commit());
    return page;
  }

  if (after < head) {
    // Any catalog change after the position, even one beyond where this
    // page stops, puts the catalog first.
    ORVEL_TRY_ASSIGN(auto changed, conn_.query_optional<std::int64_t>(
                                       "SELECT 1 FROM repl_mark WHERE a=?1 AND kind='k' AND seq>?2", account, after));
    if (changed) {
      ORVEL_TRY_ASSIGN(auto first, catalog(conn_, account));
      page.items.push_back(std::move(first));
    }
  }
  ORVEL_TRY_ASSIGN(auto begun, json(page));
  std::uint64_t size = begun.size();

  ORVEL_TRY_ASSIGN(auto marks, conn_.prepare("SELECT seq,kind,id FROM repl_mark WHERE a=?1 AND seq>?2 ORDER BY seq"));
  ORVEL_TRY(marks.bind_all(account, after));
  ORVEL_TRY_ASSIGN(auto snapshot, conn_.prepare(conversation_sql()));
  std::optional<Statement> moves;
  ORVEL_TRY_ASSIGN(auto renamed, conn_.query_optional<std::int64_t>(
                                     "SELECT 1 FROM repl_mark WHERE a=?1 AND kind='r' AND seq>?2", account, after));
  if (renamed) {
    ORVEL_TRY_ASSIGN(auto prepared, conn_.prepare(kMovesSql));
    moves.emplace(std::move(prepared));
  }

  Feed f{conn_, account, skip_body, snapshot};
  std::set<std::string, std::less<>> carried;  // the conversations the page already holds
  std::uint64_t conversations = 0;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, marks.step());
    if (!has) break;
    ORVEL_TRY_ASSIGN(auto mark, (marks.row<std::int64_t, std::string, std::string>()));
    const auto& [seq, kind, id] = mark;
    if (kind.size() != 1 || std::string_view("bcjkmrs").find(kind[0]) == std::string_view::npos)
      return Err(feed_error("unknown feed key"));
    ORVEL_TRY_ASSIGN(auto items, mark_items(f, seq, kind, id));
    if (kind != "j") {
      std::erase_if(items, [&](const Item& item) {
        const auto* c = as_conversation(item);
        return c && carried.contains(c->id);
      });
    }
    if (moves) ORVEL_TRY(before_snapshot(*moves, account, after, items));

    std::uint64_t snapshots = 0;
    for (const Item& item : items) snapshots += as_conversation(item) != nullptr;
    conversations += snapshots;
    if (conversations > kFeedConversations) break;
    auto items_json = json(items);
    if (!items_json) return Err(feed_error("invalid page"));
    size += items_json->size();
    if (page.to != after && size > max_bytes) break;

    for (const Item& item : items) {
      if (const auto* c = as_conversation(item)) carried.insert(c->id);
    }
    if (items.size() >= 2) {
      const std::uint64_t at = page.items.size();
      page.atomic.emplace_back(at, at + items.size());
    }
    for (Item& item : items) page.items.push_back(std::move(item));
    page.to = static_cast<std::uint64_t>(seq);
  }
  // The mark statement ends its read before the transaction does.
  sqlite3_reset(marks.get());
  ORVEL_TRY(tx.commit());
  return page;
}

}  // namespace orvel_store::repl
