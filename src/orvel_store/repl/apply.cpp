// Applying a lead's pages to a follower's copy: every check of the page
// against the copy position, the lead record and the seed in progress runs on
// the page in memory; then the items go in as a few short write
// transactions, and the copy position moves only in the last of them.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_store/echo.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/repl/steps.hpp"

namespace orvel_store::repl {

namespace apply_detail {

// Conversations one page may carry.
constexpr std::size_t kPageConversations = 200;
// The weight at which a chunk is closed, larger for the pages of a new
// copy.
constexpr std::uint64_t kSeedBudget = 24;
constexpr std::uint64_t kFeedBudget = 8;
// A body counts one, and one more for each whole 64 KiB of its original.
constexpr std::size_t kBodyUnit = 65'536;

Error invalid(Kept text) {
  return Error(Error::Invalid{text});
}

// The pairs run in order, are not empty, do not overlap and stay within the
// items.
bool groups_fit(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& atomic,
                std::size_t items) {
  std::uint64_t end = 0;
  for (const auto& [first, last] : atomic) {
    if (first < end || last <= first || last > items) return false;
    end = last;
  }
  return true;
}

// Whether the page cannot continue the copy where it stands.
bool stale(const Page& page, std::string_view me, std::string_view from,
           const std::optional<Position>& position, const std::optional<Led>& lead) {
  if (me.empty() || from.empty()) return true;
  if (!page.caught_up) return true;
  if (page.after > page.to || page.to > page.head) return true;
  if (!page.seed && page.to == page.after && !page.items.empty()) return true;
  if (lead && (page.term < lead->term || (page.term == lead->term && from != lead->server)))
    return true;
  if (!position) return page.after != 0;
  return position->server != from || page.term < position->term || position->seq != page.after;
}

}  // namespace apply_detail

std::uint64_t item_weight(const Item& item) {
  if (const auto* c = std::get_if<Item::Conversation>(&item.v)) {
    if (c->state && !c->state->entries.empty()) return c->state->entries.size();
    return 1;
  }
  if (const auto* b = std::get_if<Item::Body>(&item.v))
    return b->original.data.size() / apply_detail::kBodyUnit + 1;
  return 1;
}

std::vector<std::size_t> chunk_ends(
    const std::vector<Item>& items,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& atomic, std::uint64_t budget) {
  std::vector<std::size_t> ends;
  if (items.empty()) {
    ends.push_back(0);
    return ends;
  }
  std::size_t next = 0;   // the next item to take
  std::size_t group = 0;  // the next pair of `atomic` not yet reached
  std::uint64_t weight = 0;
  const auto group_starts_at = [&](std::size_t i) {
    return group < atomic.size() && atomic[group].first == i;
  };
  while (next < items.size()) {
    if (group_starts_at(next)) {
      const auto end = static_cast<std::size_t>(atomic[group].second);
      for (; next < end; ++next) weight += item_weight(items[next]);
      ++group;
    } else {
      weight += item_weight(items[next]);
      ++next;
    }
    if (weight >= budget || group_starts_at(next) || next == items.size()) {
      ends.push_back(next);
      weight = 0;
    }
  }
  return ends;
}

Result<Applied> Replication::apply(std::string_view account, std::string_view me,
                                   std::string_view from, Page page) {
  ORVEL_TRY_ASSIGN(auto position, this->position(account));
  ORVEL_TRY_ASSIGN(auto lead, led(account));

  // The cursor a copy records while its first page is being applied.
  std::optional<std::string> fresh;
  if (page.after == 0 && !page.resume) {
    auto text = json(SeedCursor::fresh(account, page.term, page.head));
    if (!text) return Err(apply_detail::invalid("page data"));
    fresh = std::move(*text);
  }

  if (apply_detail::stale(page, me, from, position, lead))
    return Err(apply_detail::invalid("stale or incomplete page"));

  const std::optional<std::string> stored = position ? position->seed : std::nullopt;
  const bool continues = (fresh && stored == fresh) || (page.resume && stored == page.resume) ||
                         (!page.resume && !stored);
  if (!continues) return Err(apply_detail::invalid("unexpected page"));
  std::size_t conversations = 0;
  for (const Item& item : page.items) {
    if (std::holds_alternative<Item::Conversation>(item.v)) ++conversations;
    if (std::holds_alternative<Item::Value>(item.v) ||
        std::holds_alternative<Item::Draft>(item.v)) {
      return Err(apply_detail::invalid("unexpected page"));
    }
  }
  if (conversations > apply_detail::kPageConversations)
    return Err(apply_detail::invalid("unexpected page"));

  if (page.seed) {
    if (page.after != 0 || page.to != 0) return Err(apply_detail::invalid("seed position"));
    ORVEL_TRY(SeedCursor::read(*page.seed, account, page.term, page.head));
  }
  if (!apply_detail::groups_fit(page.atomic, page.items.size()))
    return Err(apply_detail::invalid("feed group"));

  // Outcomes and sends are settled only on a server that neither asked
  // itself nor leads the account.
  const bool follower = me != from && (!lead || me != lead->server);
  const auto ends =
      chunk_ends(page.items, page.atomic,
                 page.after == 0 ? apply_detail::kSeedBudget : apply_detail::kFeedBudget);

  Applied applied;
  std::size_t begin = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    const std::size_t end = ends[k];
    const bool last = k + 1 == ends.size();
    // Dropped on any failure, which rolls the chunk back; the chunks before
    // it stay.
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
    std::vector<Item> chunk(
        std::make_move_iterator(page.items.begin() + static_cast<std::ptrdiff_t>(begin)),
        std::make_move_iterator(page.items.begin() + static_cast<std::ptrdiff_t>(end)));
    ORVEL_TRY_ASSIGN(auto catalog, apply_chunk(conn_, account, me, follower, page.term,
                                               std::move(chunk), applied));
    if (!last && fresh) {
      // The copy is begun: a first page applied again after an interruption
      // is then recognised by its cursor.
      ORVEL_TRY(install_copy_schema(conn_));
      ORVEL_TRY(conn_.execute("INSERT INTO repl_import VALUES(?1,?2) ON CONFLICT(a) DO NOTHING",
                              account, *fresh));
      ORVEL_TRY(
          conn_.execute("INSERT INTO repl_state VALUES(?1,?2,?3,0,?4,?5) ON CONFLICT(a) DO NOTHING",
                        account, from, page.term, echo::now_ms(), page.head));
    } else if (!last) {
      ORVEL_TRY(
          conn_.execute("UPDATE repl_state SET head=max(head,?2) WHERE a=?1", account, page.head));
    } else {
      ORVEL_TRY(install_copy_schema(conn_));
      ORVEL_TRY(conn_.execute(
          "INSERT INTO repl_import VALUES(?1,?2) ON CONFLICT(a) DO UPDATE SET seed=excluded.seed",
          account, page.seed));
      ORVEL_TRY(conn_.execute(
          "INSERT INTO repl_state VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(a) DO UPDATE SET "
          "server=excluded.server,"
          "term=excluded.term,seq=excluded.seq,at_ms=excluded.at_ms,head=excluded.head",
          account, from, page.term, page.to, echo::now_ms(), page.head));
    }
    // The chunk's changes to the mail tables are pending through the read
    // model's own triggers; a catalog may change what every list shows.
    if (store_.projection())
      ORVEL_TRY(store_.read_model().publish_inner({.bump = catalog, .index = false}));
    ORVEL_TRY(tx.commit());
    begin = end;
  }
  return applied;
}

}  // namespace orvel_store::repl
