#include "orvel_engine/list/search.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "orvel_core/unicode.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/search/search_context.hpp"
#include "orvel_store/search/searcher.hpp"

namespace orvel_engine::list {

namespace {

namespace unicode = orvel_core::unicode;
using orvel_api::list::SearchPage;
using orvel_core::Err;
using orvel_store::search::Parsed;

constexpr std::string_view kCursorWord = "search";

Fault invalid() { return Fault(Fault::Invalid{}); }

template <class T>
orvel_core::Result<T, Fault> converted(orvel_store::Result<T> r) {
  if (!r) return Err(orvel_store::to_fault(r.error()));
  return std::move(*r);
}

bool query_ok(std::string_view query) {
  return query.size() <= kQueryMaxBytes && !unicode::trim(query).empty();
}

Parsed parsed_of(std::string_view query, const orvel_core::time::LocalClock& clock) {
  return orvel_store::search::parse(query, clock.now_ms,
                                    static_cast<std::int64_t>(clock.offset_s) * 1000);
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Whether the word holds at least two letters or digits.
bool wordy(std::string_view word) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < word.size() && n < 2;) {
    const auto d = unicode::decode(word, i);
    if (unicode::is_alphanumeric(d.c)) ++n;
    i += d.len;
  }
  return n >= 2;
}

bool split_scope(std::string_view scope) { return scope.starts_with("@split:"); }

// The people and organisations the query's words name, for its first page.
orvel_core::Result<std::vector<orvel_api::list::EntityHit>, Fault> entity_hits(
    orvel_store::Store& store, const orvel_store::intent::Cache& cache, const Parsed& parsed,
    std::string_view scope, std::int64_t now_ms) {
  std::vector<orvel_api::list::EntityHit> out;
  const bool any = std::any_of(parsed.words.begin(), parsed.words.end(),
                               [](const auto& w) { return wordy(w.text); });
  if (!any || !parsed.filters.from.empty() || !parsed.filters.to.empty() || split_scope(scope)) {
    return out;
  }
  ORVEL_TRY_ASSIGN(auto self, converted(store.searcher().names_the_person(parsed)));
  if (self) return out;
  std::vector<std::string> words;
  for (const auto& w : parsed.words) words.push_back(w.text);
  auto [matches, named] = cache.lookup(words, parsed.words.back().prefix, kEntityMatches, now_ms);
  for (auto& m : matches) {
    out.push_back(orvel_api::list::EntityHit{m.kind, std::move(m.name), std::move(m.address),
                                             std::move(m.ranges), m.conversations,
                                             m.written != 0, m.last_ms});
  }
  return out;
}

// One row with the places the terms match in it.
orvel_core::Result<orvel_api::list::SearchHit, Fault> hit_of(
    orvel_store::Store& store, orvel_api::list::Summary row, const Terms& t,
    const std::set<std::string, std::less<>>& own) {
  using orvel_store::search::ranges;
  ORVEL_TRY_ASSIGN(auto ctx, converted(store.searcher().match_context(row.key.account, row.key.id, t.people,
                                                           t.words, own)));
  orvel_api::list::SearchHit out;
  out.matches.subject = ranges(row.facts.subject, t.subject);
  out.matches.sender = ranges(row.facts.sender, t.sender);
  out.matches.participants = ranges(row.participants, t.people);
  out.matches.preview = ranges(row.facts.preview, t.words);
  out.matches.addresses = std::move(ctx.addresses);
  out.matches.body = std::move(ctx.body);
  out.row = std::move(row);
  out.server = false;
  return out;
}

// The page at `offset` of a kept snapshot.
orvel_core::Result<SearchPage, Fault> serve(orvel_store::Store& store, const Snapshot& snap,
                                            const Parsed& parsed, std::uint64_t offset,
                                            std::uint64_t size, std::uint64_t revision) {
  const std::uint64_t total = snap.hits.size();
  const std::uint64_t from = std::min(offset, total);
  std::uint64_t reach = 0;
  if (__builtin_add_overflow(offset, size, &reach)) reach = UINT64_MAX;
  const std::uint64_t to = std::min(reach, total);
  const std::vector<orvel_store::search::Hit> page(
      snap.hits.begin() + static_cast<std::ptrdiff_t>(from),
      snap.hits.begin() + static_cast<std::ptrdiff_t>(std::max(from, to)));
  const Terms t = terms(parsed);
  ORVEL_TRY_ASSIGN(auto rows, hit_rows(store, page));
  ORVEL_TRY_ASSIGN(auto own, converted(store.searcher().every_own_address()));

  SearchPage out;
  out.hits.reserve(rows.size());
  for (auto& row : rows) {
    ORVEL_TRY_ASSIGN(auto hit, hit_of(store, std::move(row), t, own));
    out.hits.push_back(std::move(hit));
  }
  const std::uint64_t end = offset > total ? offset : to;
  if (end < total) out.next = cursor_text(Cursor{snap.id, end});
  ORVEL_TRY_ASSIGN(auto backlog, converted(store.searcher().search_backlog()));
  out.revision = revision;
  out.top = 0;
  out.total = total;
  out.more = snap.more;
  out.ranked = snap.ranked;
  out.indexing = static_cast<std::uint64_t>(std::max<std::int64_t>(0, backlog));
  out.changed = revision != snap.revision;
  out.rejected = snap.rejected;
  if (offset == 0) out.entities = snap.entities;
  return out;
}

}  // namespace

std::uint64_t Snapshots::add(Snapshot snapshot) {
  snapshot.id = ++counter;
  ring.push_back(std::move(snapshot));
  while (ring.size() > kSnapshotsKept) ring.pop_front();
  return counter;
}

const Snapshot* Snapshots::find(std::uint64_t id, std::string_view query,
                                std::string_view scope) const {
  for (const auto& s : ring) {
    if (s.id == id && s.query == query && s.scope == scope) return &s;
  }
  return nullptr;
}

std::string cursor_text(const Cursor& cursor) {
  return std::string(kCursorWord) + ":" + std::to_string(cursor.id) + ":" +
         std::to_string(cursor.offset);
}

std::optional<Cursor> parse_cursor(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos || text.substr(0, first) != kCursorWord) return std::nullopt;
  const std::string_view rest = text.substr(first + 1);
  const auto second = rest.find(':');
  if (second == std::string_view::npos) return std::nullopt;
  const auto id = number(rest.substr(0, second));
  const auto offset = number(rest.substr(second + 1));  // a fourth part fails here
  if (!id || !offset) return std::nullopt;
  return Cursor{*id, *offset};
}

Terms terms(const Parsed& parsed) {
  Terms t;
  for (const auto& w : parsed.words) t.words.push_back(w.text);
  const auto& f = parsed.filters;
  t.subject = t.words;
  t.subject.insert(t.subject.end(), f.subject.begin(), f.subject.end());
  t.sender = t.words;
  t.sender.insert(t.sender.end(), f.from.begin(), f.from.end());
  t.people = t.sender;
  t.people.insert(t.people.end(), f.to.begin(), f.to.end());
  return t;
}

orvel_core::Result<SearchPage, Fault> search_page(
    orvel_store::Store& store, Snapshots& snapshots, orvel_store::intent::Cache& cache,
    std::string_view query, std::string_view scope, std::uint64_t page_size,
    std::optional<std::string_view> cursor, const orvel_core::time::LocalClock& clock,
    std::uint64_t revision) {
  if (!query_ok(query)) return Err(invalid());
  const std::uint64_t size = std::clamp<std::uint64_t>(page_size, 1, kPageMost);
  const Parsed parsed = parsed_of(query, clock);

  if (cursor) {
    const auto c = parse_cursor(*cursor);
    if (!c) return Err(invalid());
    const Snapshot* snap = snapshots.find(c->id, query, scope);
    if (!snap) return Err(Fault(Fault::Stale{}));
    return serve(store, *snap, parsed, c->offset, size, revision);
  }

  const std::int64_t now = clock.now_ms;
  if (auto r = cache.refresh(store, now); !r) return Err(orvel_store::to_fault(r.error()));
  ORVEL_TRY_ASSIGN(auto entities, entity_hits(store, cache, parsed, scope, now));
  ORVEL_TRY_ASSIGN(auto found, converted(split_scope(scope)
                                             ? store.searcher().search_all(parsed, scope, now)
                                             : store.searcher().search_all_with(parsed, scope, now, cache)));
  Snapshot snap{.query = std::string(query),
                .scope = std::string(scope),
                .hits = std::move(found.hits),
                .rejected = std::move(found.rejected),
                .entities = std::move(entities),
                .revision = revision,
                .more = found.more,
                .ranked = found.ranked};
  snapshots.add(std::move(snap));
  return serve(store, snapshots.ring.back(), parsed, 0, size, revision);
}

orvel_core::Result<std::vector<orvel_api::list::Summary>, Fault> search(
    orvel_store::Store& store, orvel_store::intent::Cache& cache, std::string_view query,
    const orvel_core::time::LocalClock& clock) {
  if (!query_ok(query)) return Err(invalid());
  const Parsed parsed = parsed_of(query, clock);
  if (auto r = cache.refresh(store, clock.now_ms); !r) {
    return Err(orvel_store::to_fault(r.error()));
  }
  ORVEL_TRY_ASSIGN(auto found, converted(store.searcher().search_page_with(parsed, "@live", 0, kQuickRows,
                                                                clock.now_ms, cache)));
  return hit_rows(store, found.hits);
}

}  // namespace orvel_engine::list
