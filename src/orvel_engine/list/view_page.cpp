#include "orvel_engine/list/view_page.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_engine/list/previews.hpp"
#include "orvel_engine/list/summaries.hpp"
#include "orvel_engine/list/view_page_plan.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/page_addresses.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_engine::list {

namespace {

using orvel_api::list::Row;
using orvel_store::projection::Page;

constexpr std::uint64_t kMaxRows = 200;
constexpr std::int64_t kDayMs = 86400000;

Fault stale() { return Fault(Fault::Stale{}); }
Fault invalid() { return Fault(Fault::Invalid{}); }

// Digits only, within 64 bits.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// An unsigned decimal with an optional "+".
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  return digits(text);
}

// A signed decimal with an optional "+" or "-".
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  const auto v = digits(text);
  if (!v) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*v > max) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  }
  if (*v > max + 1) return std::nullopt;
  return *v == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*v);
}

// Where a page starts, as its cursor says.
struct Start {
  std::uint64_t position = 0;
  std::optional<std::int64_t> date;  // date mode: the cursor time
  bool clamp = false;
};

orvel_core::Result<Start, Fault> read_cursor(const std::optional<std::string>& after,
                                             std::uint64_t revision, std::uint64_t epoch) {
  if (!after) return Start{};
  const std::string_view text = *after;
  if (text.starts_with("date:")) {
    const auto v = signed_decimal(text.substr(5));
    if (!v) return orvel_core::Err(invalid());
    std::int64_t at = 0;
    if (__builtin_add_overflow(*v, kDayMs, &at)) at = std::numeric_limits<std::int64_t>::max();
    return Start{0, at, false};
  }
  if (text.starts_with("offset:")) {
    const auto v = unsigned_decimal(text.substr(7));
    if (!v) return orvel_core::Err(invalid());
    return Start{*v, std::nullopt, true};
  }
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t colon = text.find(':', at);
    pieces.push_back(text.substr(at, colon == std::string_view::npos ? colon : colon - at));
    if (colon == std::string_view::npos || pieces.size() == 4) break;
    at = colon + 1;
  }
  if (pieces.size() < 3 || pieces[0] != "page") return orvel_core::Err(stale());
  const auto rev = unsigned_decimal(pieces[1]);
  const auto ep = unsigned_decimal(pieces[2]);
  if (!rev || *rev != revision || !ep || *ep != epoch) return orvel_core::Err(stale());
  const auto row = pieces.size() == 4 ? unsigned_decimal(pieces[3]) : std::nullopt;
  if (!row) return orvel_core::Err(invalid());
  return Start{*row, std::nullopt, false};
}

// The row a "date:" cursor opens the list at: the first row whose
// conversations are older than the cursor time.
orvel_core::Result<std::uint64_t, Fault> date_position(
    orvel_store::Store& store, const orvel_store::projection::ListScope& scope,
    const orvel_api::list::ViewQuery& query, const std::vector<Segment>& plan, std::uint64_t total,
    std::int64_t at) {
  const bool column = query.preset == orvel_core::views::PresetId::Column;
  std::uint64_t rows = 0;
  // The row to stop at for fixed row `i`: the heading just before it, if any.
  const auto here = [&](std::size_t i) { return i > 0 && plan[i - 1].is_heading() ? rows - 1 : rows; };
  const auto newer = [&](const std::optional<std::vector<Facet>>& filter, Window window,
                         bool unread) -> orvel_core::Result<std::uint64_t, Fault> {
    auto n = store.read_model().segment_newer(scope, filter, window, at, unread);
    if (!n) return orvel_core::Err(orvel_store::to_fault(n.error()));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  };
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Segment& s = plan[i];
    if (!s.row) {
      ORVEL_TRY_ASSIGN(const auto n, newer(s.filter, s.window, query.unread_only));
      if (n < s.count) return n == 0 && i > 0 && plan[i - 1].is_heading() ? rows - 1 : rows + n;
    } else if (const auto* st = std::get_if<Row::Stack>(&s.row->v)) {
      if (st->value.newest < at) return here(i);
      if (column) {
        ORVEL_TRY_ASSIGN(const auto n, newer(s.filter, std::nullopt, false));
        if (n < s.count) return here(i);
      }
    } else if (std::holds_alternative<Row::More>(s.row->v) && i > 0 && !plan[i - 1].row) {
      ORVEL_TRY_ASSIGN(const auto n, newer(s.filter, std::nullopt, false));
      auto all = store.read_model().segment_newer(scope, s.filter, std::nullopt,
                                     std::numeric_limits<std::int64_t>::min(), false);
      if (n < static_cast<std::uint64_t>(all ? std::max<std::int64_t>(*all, 0) : 0)) return rows;
    }
    rows += s.rows();
  }
  return total == 0 ? 0 : total - 1;
}

// A part of the plan inside the page's window.
struct Piece {
  const Segment* from = nullptr;
  std::uint64_t skip = 0;  // conversations of the range before the window
  std::uint64_t take = 0;
  Page cards;
  bool fetched = false;
};

bool same_filter(const Segment& a, const Segment& b) { return a.filter == b.filter; }

// Fetches the conversations of the pieces still to fetch; contiguous day
// ranges of one filter, newest first, come in one query.
orvel_core::Result<void, Fault> fetch(orvel_store::Store& store,
                                      const orvel_store::projection::ListScope& scope,
                                      bool unread_only, std::vector<Piece>& pieces) {
  const auto read = [&](const Segment& s, Window window, std::uint64_t skip,
                        std::uint64_t take) -> orvel_core::Result<Page, Fault> {
    auto got = store.read_model().segment(scope, s.filter, window, static_cast<std::int64_t>(skip),
                             static_cast<std::int64_t>(take), unread_only);
    if (!got) return orvel_core::Err(orvel_store::to_fault(got.error()));
    if (got->size() != take) return orvel_core::Err(stale());
    return std::move(*got);
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Piece& first = pieces[i];
    if (first.from->row || first.fetched) continue;
    if (!first.from->window || first.from->stack) {
      ORVEL_TRY_ASSIGN(first.cards, read(*first.from, first.from->window, first.skip, first.take));
      first.fetched = true;
      continue;
    }
    std::vector<std::size_t> batch{i};
    std::int64_t oldest = first.from->window->first;
    std::uint64_t take = first.take;
    for (std::size_t j = i + 1; j < pieces.size(); ++j) {
      const Piece& p = pieces[j];
      if (p.from->is_heading()) continue;
      if (p.from->row || p.fetched || !p.from->window || p.skip != 0 || p.from->stack ||
          !same_filter(*p.from, *first.from) || p.from->window->second > oldest)
        break;
      batch.push_back(j);
      oldest = p.from->window->first;
      take += p.take;
    }
    ORVEL_TRY_ASSIGN(auto cards,
                     read(*first.from, std::pair{oldest, first.from->window->second}, first.skip, take));
    std::size_t at = 0;
    for (const std::size_t j : batch) {
      Piece& p = pieces[j];
      p.cards.assign(std::make_move_iterator(cards.begin() + at),
                     std::make_move_iterator(cards.begin() + at + p.take));
      at += p.take;
      p.fetched = true;
    }
  }
  return {};
}

}  // namespace

orvel_core::Result<orvel_api::list::ListPage, Fault> view_page(
    orvel_store::Store& store, const orvel_api::list::ViewQuery& query,
    const orvel_core::time::LocalClock& clock, std::uint64_t revision, bool flat, bool scope_flag) {
  if (query.at_revision && *query.at_revision != revision) return orvel_core::Err(stale());
  ORVEL_TRY_ASSIGN(const Start start_at, read_cursor(query.after, revision, query.epoch));

  const std::string name = scope_name(query.route);
  auto resolved = store.read_model().list_scope(name, clock.now_ms);
  if (!resolved) return orvel_core::Err(orvel_store::to_fault(resolved.error()));
  orvel_store::projection::ListScope scope = *resolved;
  scope.live_unread = scope_flag;

  ORVEL_TRY_ASSIGN(Plan laid, plan(store, query, clock, scope, name, flat));
  const auto& entries = laid.entries;
  std::uint64_t total = 0;
  for (const auto& s : entries) total += s.rows();

  std::uint64_t position = start_at.position;
  if (start_at.date) {
    ORVEL_TRY_ASSIGN(position, date_position(store, scope, query, entries, total, *start_at.date));
  }
  const std::uint64_t n = query.limit == 0 ? 1 : std::min(query.limit, kMaxRows);
  std::uint64_t start = position;
  if (start_at.clamp && position >= total) start = total < n ? 0 : total - n;
  if (start > total) return orvel_core::Err(stale());
  const std::uint64_t end = std::min(total, start + n);

  // Cut the window out of the plan.
  std::vector<Piece> pieces;
  std::uint64_t first_conversation = 0;
  std::uint64_t row = 0;
  for (const auto& s : entries) {
    const std::uint64_t from = row, to = row + s.rows();
    row = to;
    if (!s.row) first_conversation += to <= start ? s.count : (from < start ? start - from : 0);
    if (to <= start || from >= end) continue;
    Piece p{&s};
    if (!s.row) {
      p.skip = start > from ? start - from : 0;
      p.take = std::min(to, end) - std::max(from, start);
      if (s.cards) {
        if (s.cards->size() < p.skip + p.take) return orvel_core::Err(stale());
        p.cards.assign(s.cards->begin() + static_cast<std::ptrdiff_t>(p.skip),
                       s.cards->begin() + static_cast<std::ptrdiff_t>(p.skip + p.take));
        p.fetched = true;
      }
    }
    pieces.push_back(std::move(p));
  }
  ORVEL_TRY(fetch(store, scope, query.unread_only, pieces));

  Page all;
  for (const auto& p : pieces) all.insert(all.end(), p.cards.begin(), p.cards.end());
  auto addresses = store.read_model().page_addresses(all);
  if (!addresses) return orvel_core::Err(orvel_store::to_fault(addresses.error()));

  orvel_api::list::ListPage page;
  page.rows.reserve(end - start);
  for (auto& p : pieces) {
    if (p.from->row) {
      page.rows.push_back(*p.from->row);
      continue;
    }
    for (std::size_t i = 0; i < p.cards.size(); ++i) {
      auto& [card, fresh] = p.cards[i];
      auto it = addresses->find(std::pair{card.account, card.id});
      if (it == addresses->end()) return orvel_core::Err(invalid());
      ORVEL_TRY_ASSIGN(auto summary,
                       summary_in(store, std::move(card), clock.now_ms, fresh && !laid.outgoing,
                                  it->second, laid.owners, laid.outgoing));
      if (p.from->stack)
        page.rows.push_back(Row::Member{std::move(summary), *p.from->stack,
                                        p.skip + i + 1 == p.from->count});
      else
        page.rows.push_back(Row::Thread{std::move(summary)});
    }
  }
  page.title = std::move(laid.title);
  page.sections = std::move(laid.sections);
  page.tabs = std::move(laid.tabs);
  if (end < total) page.next = "page:" + std::to_string(revision) + ":" + std::to_string(query.epoch) + ":" + std::to_string(end);
  page.clock = clock;
  page.first_ordinal = start;
  page.first_conversation = first_conversation;
  page.revision = revision;
  page.epoch = query.epoch;
  page.rows_total = total;
  page.count = laid.count;
  page.active_tab = laid.active_tab;
  return page;
}

}  // namespace orvel_engine::list
