// The seed of a new copy: the account's present state cut into pages, in
// three phases (conversations newest first, then stored bodies newest first
// within a byte allowance, then the receipts of work other computers handed
// to this lead). Everything at or below the log end when the seed began is
// copied; what changes later reaches the copy through the feed. The seed's
// whole state between pages is the cursor the follower hands back.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/repl/steps.hpp"

namespace orvel_store::repl {

namespace {

constexpr std::size_t kSeedCursorBytes = 256;
constexpr std::size_t kSeedConversations = 200;
constexpr std::uint64_t kSnapshotOverhead = 48;  // the item's keys around a conversation record

Error seed_cursor_error() { return Error(Error::Invalid{"seed cursor"}); }

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One page being filled: its byte count and its count of conversations
// (and, in the receipts phase, receipt marks).
struct Filling {
  Connection& conn;
  std::string_view account;
  std::uint64_t max_bytes;
  const SkipBody& skip_body;
  Page& page;
  SeedCursor& cursor;
  Statement& snapshot;  // the conversation statement, prepared once for the page
  std::uint64_t size = 0;
  std::size_t conversations = 0;

  bool any() const { return !page.items.empty(); }
};

// Each phase: true when it ran out of rows (the cursor has moved on to the
// next phase), false when the page is full.

Result<bool> threads(Filling& f) {
  ORVEL_TRY_ASSIGN(auto rows, (f.conn.query_rows<std::string, std::int64_t, std::int64_t>(
                                  "SELECT c.id,c.last_ms,k.seq FROM conversations c CROSS JOIN repl_mark k ON "
                                  "k.a=c.a AND k.kind='c' AND k.id=c.id WHERE c.a=?1 AND k.seq<=?2 AND "
                                  "c.last_ms<=?3 AND (c.last_ms,k.seq)<(?3,?4) ORDER BY c.last_ms DESC,k.seq DESC "
                                  "LIMIT 201",
                                  f.account, f.cursor.upper, f.cursor.date, f.cursor.seq)));
  for (auto& [id, last_ms, seq] : rows) {
    if (f.conversations >= kSeedConversations) return false;
    sqlite3_reset(f.snapshot.get());
    ORVEL_TRY(f.snapshot.bind_all(f.account, id));
    ORVEL_TRY_ASSIGN(auto has, f.snapshot.step());
    std::optional<std::string> text;
    if (has) {
      auto read = f.snapshot.column<std::string>(0);
      sqlite3_reset(f.snapshot.get());
      ORVEL_TRY_ASSIGN(text, std::move(read));
    }
    f.size = plus(plus(f.size, id.size() + (text ? text->size() : 0)), kSnapshotOverhead);
    if (f.any() && f.size > f.max_bytes) return false;
    Item::Conversation item{std::move(id), std::nullopt};
    if (text) {
      ORVEL_TRY_ASSIGN(auto record, parse<Conversation>(*text));
      item.state = std::move(record);
    }
    f.page.items.emplace_back(std::move(item));
    ++f.conversations;
    f.cursor.date = last_ms;
    f.cursor.seq = seq;
  }
  f.cursor.phase = SeedPhase::Bodies;
  f.cursor.date = kNoRowYet;
  f.cursor.seq = kNoRowYet;
  return true;
}

Result<bool> bodies(Filling& f) {
  ORVEL_TRY_ASSIGN(auto rows,
                   f.conn.prepare("SELECT p.entry,p.id,e.date_ms,k.seq,length(p.original)+"
                                  "coalesce(length(cast(p.readable AS blob)),0) FROM repl_mark k JOIN parts p ON "
                                  "(p.a,p.entry,p.id)=(k.a,k.id->>0,k.id->>1) JOIN entries e ON "
                                  "(e.a,e.id)=(p.a,p.entry) WHERE k.a=?1 AND k.kind='b' AND k.seq<=?2 AND "
                                  "p.original IS NOT NULL AND (e.date_ms,k.seq)<(?3,?4) "
                                  "ORDER BY e.date_ms DESC,k.seq DESC"));
  ORVEL_TRY(rows.bind_all(f.account, f.cursor.upper, f.cursor.date, f.cursor.seq));
  while (f.cursor.remaining > 0) {
    ORVEL_TRY_ASSIGN(auto has, rows.step());
    if (!has) break;
    ORVEL_TRY_ASSIGN(auto row, (rows.row<std::string, std::string, std::int64_t, std::int64_t, std::uint64_t>()));
    auto& [entry, part, date_ms, seq, size] = row;
    const bool skipped = (f.skip_body && f.skip_body(entry, part)) || size > f.cursor.remaining;
    if (!skipped) {
      const std::uint64_t room = f.max_bytes > f.size ? f.max_bytes - f.size : 0;
      if (f.any() && size > room) return false;
      ORVEL_TRY_ASSIGN(auto stored, (f.conn.query_rows<std::vector<std::uint8_t>, std::optional<std::string>>(
                                        "SELECT original,readable FROM parts WHERE (a,entry,id)=(?1,?2,?3)",
                                        f.account, entry, part)));
      if (stored.empty()) return Err(no_row_error());
      auto& [original, readable] = stored.front();
      Item body(Item::Body{entry, part, orvel_api::bytes::Bytes(std::move(original)), std::move(readable)});
      ORVEL_TRY_ASSIGN(auto body_json, json(body));
      std::uint64_t add = body_json.size();
      // A conversation marked after the seed began is not in the seed: the
      // body takes a fresh snapshot of it along.
      ORVEL_TRY_ASSIGN(auto changed, f.conn.query_optional<std::string>(
                                         "SELECT e.conversation FROM entries e JOIN repl_mark k ON "
                                         "(k.a,k.id,k.kind)=(e.a,e.conversation,'c') WHERE e.a=?1 AND e.id=?2 AND "
                                         "k.seq>?3",
                                         f.account, entry, f.cursor.upper));
      std::optional<Item> snapshot;
      if (changed) {
        ORVEL_TRY_ASSIGN(snapshot, conversation(f.snapshot, f.account, *changed));
        ORVEL_TRY_ASSIGN(auto snapshot_json, json(*snapshot));
        add = plus(add, snapshot_json.size());
      }
      if (f.any() && (plus(f.size, add) > f.max_bytes || (snapshot && f.conversations >= kSeedConversations)))
        return false;
      if (snapshot) {
        const std::uint64_t at = f.page.items.size();
        f.page.atomic.emplace_back(at, at + 2);
        f.page.items.push_back(std::move(*snapshot));
        ++f.conversations;
      }
      f.cursor.remaining -= size;
      f.page.items.push_back(std::move(body));
      f.size = plus(f.size, add);
    }
    f.cursor.date = date_ms;
    f.cursor.seq = seq;
  }
  f.cursor.phase = SeedPhase::Receipts;
  f.cursor.date = kNoRowYet;
  f.cursor.seq = 0;
  return true;
}

Result<bool> receipts(Filling& f) {
  ORVEL_TRY_ASSIGN(auto rows, (f.conn.query_rows<std::int64_t, std::string, std::string>(
                                  "SELECT seq,id,kind FROM repl_mark WHERE a=?1 AND kind IN('j','s') AND seq>?2 "
                                  "AND seq<=?3 ORDER BY seq",
                                  f.account, f.cursor.seq, f.cursor.upper)));
  for (auto& [seq, id, kind] : rows) {
    std::vector<Item> items;
    if (kind == "s") {
      ORVEL_TRY(sent_items(f.conn, f.account, id, items));
    } else {
      ORVEL_TRY(outcome_items(f.conn, f.account, id, items));
    }
    ORVEL_TRY_ASSIGN(auto items_json, json(items));
    if (f.conversations >= kSeedConversations) return false;
    f.size = plus(f.size, items_json.size());
    if (f.any() && f.size > f.max_bytes) return false;
    if (items.size() >= 2) {
      const std::uint64_t at = f.page.items.size();
      f.page.atomic.emplace_back(at, at + items.size());
    }
    for (auto& item : items) f.page.items.push_back(std::move(item));
    f.cursor.seq = seq;
    ++f.conversations;
  }
  return true;
}

}  // namespace

Result<SeedCursor> SeedCursor::read(std::string_view text, std::string_view account, uint64_t term, uint64_t head) {
  if (text.size() > kSeedCursorBytes) return Err(seed_cursor_error());
  auto read = parse<SeedCursor>(text);
  if (!read) return Err(seed_cursor_error());
  const SeedCursor& c = *read;
  if (c.version != 1 || c.account != account_hash(account) || c.term != term || c.upper > head || c.seq < 0)
    return Err(seed_cursor_error());
  const bool before_first = c.phase != SeedPhase::Receipts && c.seq == kNoRowYet && c.date == kNoRowYet;
  if (static_cast<uint64_t>(c.seq) > c.upper && !before_first) return Err(seed_cursor_error());
  if (c.remaining > kSeedBodyBytes || (c.phase == SeedPhase::Threads && c.remaining != kSeedBodyBytes) ||
      (c.phase == SeedPhase::Receipts && c.date != kNoRowYet))
    return Err(seed_cursor_error());
  // Only the text this lead wrote is taken back: one form per cursor.
  auto again = json(c);
  if (!again || *again != text) return Err(seed_cursor_error());
  return std::move(*read);
}

Result<Page> seed_page(Connection& conn, std::string_view account, const std::optional<std::string>& resume,
                       std::size_t max_bytes, const SkipBody& skip_body, Page page) {
  SeedCursor cursor;
  if (resume) {
    ORVEL_TRY_ASSIGN(cursor, SeedCursor::read(*resume, account, page.term, page.head));
  } else {
    cursor = SeedCursor::fresh(account, page.term, page.head);
    if (page.head != 0) {
      ORVEL_TRY_ASSIGN(auto first, catalog(conn, account));
      page.items.push_back(std::move(first));
    }
  }
  ORVEL_TRY_ASSIGN(auto begun, json(page));
  ORVEL_TRY_ASSIGN(auto snapshot, conn.prepare(conversation_sql()));
  Filling f{conn, account, max_bytes, skip_body, page, cursor, snapshot, begun.size(), 0};
  for (;;) {
    bool ran_out = false;
    switch (cursor.phase) {
      case SeedPhase::Threads: {
        ORVEL_TRY_ASSIGN(ran_out, threads(f));
        break;
      }
      case SeedPhase::Bodies: {
        ORVEL_TRY_ASSIGN(ran_out, bodies(f));
        break;
      }
      case SeedPhase::Receipts: {
        ORVEL_TRY_ASSIGN(ran_out, receipts(f));
        if (ran_out) {
          page.to = cursor.upper;
          return page;
        }
        break;
      }
    }
    if (!ran_out) {
      ORVEL_TRY_ASSIGN(auto text, json(cursor));
      page.seed = std::move(text);
      return page;
    }
  }
}

}  // namespace orvel_store::repl
