// What the profile already holds of an IMAP account, read when its session
// opens so that the source need not fetch the flags of messages it has.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/known_rows.hpp"
#include "orvel_store/column_view.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

using accounts::KnownSink;

namespace {

// The account's message memberships; sent copies kept apart (":out:") are
// not the server's. The entries are walked first (CROSS JOIN keeps that
// order) through the index that holds their flags, so the wide entry rows
// are never read. Read as one query only where copies from another
// computer ask for their own order; every sync of the account starts with
// this read.
constexpr std::string_view kKnownMemberships =
    "SELECT m.box,e.id,e.unread,e.starred FROM entries e CROSS JOIN memberships m ON(m.a,m.entry)=(e.a,e.id) "
    "WHERE e.a=?1 AND e.id NOT LIKE '%:out:%'";

// The same rows read as two walks in entry order, each down one covering
// index and joined here: the flags of the entries, and their memberships.
// A join in SQL looks up every membership on its own. The entries left out
// are passed over here as the NOT LIKE of the one query would (any ASCII
// letter case): a LIKE on every row costs most of the walks' time. A
// membership of an entry left out finds no entry to join.
constexpr std::string_view kKnownFlags = "SELECT id,unread,starred FROM entries WHERE a=?1 ORDER BY id";
constexpr std::string_view kKnownBoxes = "SELECT entry,box FROM memberships WHERE a=?1 ORDER BY entry,box";

// Whether `id` holds `part` (which begins with ':') in any ASCII letter
// case, as LIKE '%part%' matches it.
bool holds(std::string_view id, std::string_view part) noexcept {
  for (std::size_t at = id.find(':'); at != std::string_view::npos && at + part.size() <= id.size();
       at = id.find(':', at + 1)) {
    if (orvel_text::ascii_iequals(id.substr(at, part.size()), part)) return true;
  }
  return false;
}

// An entry the account's memberships leave out: a sent copy kept apart, and
// with `gmail` one of Gmail's own entries.
bool left_out(std::string_view id, bool gmail) noexcept {
  return holds(id, ":out:") || (gmail && holds(id, ":gm:"));
}

// kKnownMemberships in its own order; with `gmail`, without Gmail's own
// entries. The two walks are stepped side by side and each row kept goes to
// the sink as it is met.
Result<void> walk_memberships(Connection& conn, std::string_view account, bool gmail, KnownSink& sink) {
  ORVEL_TRY_ASSIGN(auto flags, conn.prepare(kKnownFlags));
  ORVEL_TRY(flags.bind_all(account));
  ORVEL_TRY_ASSIGN(auto boxes, conn.prepare(kKnownBoxes));
  ORVEL_TRY(boxes.bind_all(account));
  // The next entry kept, in entry order; false past the last.
  std::string_view id;
  const auto next_entry = [&]() -> Result<bool> {
    for (;;) {
      ORVEL_TRY_ASSIGN(bool row, flags.step());
      if (!row) return false;
      // A NULL id matches no LIKE, so the query would leave it out too.
      if (sqlite3_column_type(flags.get(), 0) == SQLITE_NULL) continue;
      ORVEL_TRY_ASSIGN(id, text_view(flags, 0));
      if (!left_out(id, gmail)) return true;
    }
  };
  ORVEL_TRY_ASSIGN(bool flag_row, next_entry());
  for (;;) {
    ORVEL_TRY_ASSIGN(bool box_row, boxes.step());
    if (!box_row || !flag_row) break;
    if (sqlite3_column_type(boxes.get(), 0) == SQLITE_NULL) continue;
    ORVEL_TRY_ASSIGN(auto entry, text_view(boxes, 0));
    while (flag_row && id < entry) {
      ORVEL_TRY_ASSIGN(flag_row, next_entry());
    }
    if (!flag_row) break;
    if (id != entry) continue;
    ORVEL_TRY_ASSIGN(auto box, text_view(boxes, 1));
    ORVEL_TRY_ASSIGN(bool unread, flags.column<bool>(1));
    ORVEL_TRY_ASSIGN(bool starred, flags.column<bool>(2));
    sink.row(box, entry, unread, starred, std::nullopt);
  }
  return {};
}

// Every row of `st` (place, id, unread, starred and, with `located`, the
// entry), each column read as query_rows reads it.
Result<void> each_row(Statement& st, bool located, KnownSink& sink) {
  for (;;) {
    ORVEL_TRY_ASSIGN(bool row, st.step());
    if (!row) return {};
    ORVEL_TRY_ASSIGN(auto place, text_view(st, 0));
    ORVEL_TRY_ASSIGN(auto id, text_view(st, 1));
    ORVEL_TRY_ASSIGN(bool unread, st.column<bool>(2));
    ORVEL_TRY_ASSIGN(bool starred, st.column<bool>(3));
    std::optional<std::string_view> entry;
    if (located) {
      ORVEL_TRY_ASSIGN(entry, text_view(st, 4));
    }
    sink.row(place, id, unread, starred, entry);
  }
}

// Entries copied from another computer come in that computer's order.
constexpr std::string_view kKnownCopyOrder =
    " ORDER BY coalesce((SELECT ordinal FROM peer_entry_order WHERE (a,entry)=(e.a,e.id)),e.row_id),m.box";

}  // namespace

Result<void> accounts::read_known(Connection& conn, std::string_view account, KnownSink& sink) {
  ORVEL_TRY_ASSIGN(auto copies, conn.has_object("repl_import"));
  ORVEL_TRY_ASSIGN(auto gmail_row, conn.query_optional<bool>(
                                       "SELECT instr(' '||upper(server_caps)||' ', ' X-GM-EXT-1 ')>0 "
                                       "FROM imap_accounts WHERE a=?1",
                                       account));
  const bool gmail = gmail_row.value_or(false);
  if (copies) {
    std::string sql(kKnownMemberships);
    sql += kKnownCopyOrder;
    // Gmail's messages are known by their locations instead.
    if (gmail) sql = "SELECT * FROM (" + sql + ") WHERE id NOT LIKE '%:gm:%'";
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
    ORVEL_TRY(st.bind_all(account));
    ORVEL_TRY(each_row(st, false, sink));
  } else {
    ORVEL_TRY(walk_memberships(conn, account, gmail, sink));
  }
  if (!gmail) return {};
  ORVEL_TRY_ASSIGN(auto located, conn.prepare("SELECT l.folder,l.location,e.unread,e.starred,l.entry FROM imap_location l "
                                              "JOIN entries e ON (e.a,e.id)=(l.a,l.entry) WHERE l.a=?1"));
  ORVEL_TRY(located.bind_all(account));
  return each_row(located, true, sink);
}

Result<std::vector<accounts::AccountBook::KnownRow>> accounts::AccountBook::known(std::string_view account) {
  struct Rows final : KnownSink {
    std::vector<KnownRow> out;
    void row(std::string_view place, std::string_view id, bool unread, bool starred,
             std::optional<std::string_view> entry) override {
      out.emplace_back(std::string(place), std::string(id), unread, starred,
                       entry ? std::optional<std::string>(*entry) : std::nullopt);
    }
  } rows;
  ORVEL_TRY(read_known(conn_, account, rows));
  return std::move(rows.out);
}

Result<std::optional<accounts::AccountBook::HeldInbox>> accounts::AccountBook::held_inbox(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto inbox, conn_.query_optional<std::string>(
                                   "SELECT id FROM collections WHERE a=?1 AND role='inbox' ORDER BY id LIMIT 1", account));
  if (!inbox) return std::optional<HeldInbox>();
  HeldInbox held;
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare("SELECT checkpoint,continuation FROM checkpoints WHERE a=?1 AND stream=?2"));
  ORVEL_TRY(st.bind_all(account, *inbox));
  ORVEL_TRY_ASSIGN(bool has, st.step());
  if (has) {
    ORVEL_TRY_ASSIGN(auto row, (st.row<std::optional<std::string>, std::optional<std::string>>()));
    held.checkpoint = std::move(std::get<0>(row));
    held.continuation = std::move(std::get<1>(row));
  }
  // The inbox rows `known` hands out: sent copies kept apart left out.
  ORVEL_TRY_ASSIGN(held.count, conn_.query_one<std::uint64_t>(
                                   "SELECT count(*) FROM memberships m JOIN entries e ON (e.a,e.id)=(m.a,m.entry) "
                                   "WHERE m.a=?1 AND m.box=?2 AND e.id NOT LIKE '%:out:%'",
                                   account, *inbox));
  return std::optional<HeldInbox>(std::move(held));
}

}  // namespace orvel_store
