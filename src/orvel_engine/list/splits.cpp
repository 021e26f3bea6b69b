// Split inboxes: counts, memberships and pages of the built-in and saved
// splits of a mailbox's inbox.

#include "orvel_engine/list/splits.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "orvel_api/answer/answer.hpp"
#include "orvel_core/search_text.hpp"
#include "orvel_core/views.hpp"
#include "orvel_domain/siphash.hpp"
#include "orvel_engine/list/groups.hpp"
#include "orvel_engine/list/rows.hpp"
#include "orvel_engine/list/search.hpp"
#include "orvel_engine/list/view_page.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/inbox_search.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/search/searcher.hpp"

namespace orvel_engine::list::splits {

using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_api::list::SavedSplit;
using orvel_api::list::SplitMember;
using orvel_core::Err;
using orvel_core::views::PresetId;
using orvel_store::search::Hit;

namespace {

constexpr std::string_view kSplitPrefix = "@split:";

Fault split_invalid() { return Fault(Fault::Invalid{}); }
Fault split_stale() { return Fault(Fault::Stale{}); }

template <class T>
orvel_core::Result<T, Fault> from_store(orvel_store::Result<T> r) {
  if (!r) return Err(orvel_store::to_fault(r.error()));
  return std::move(*r);
}

// The section of the splits preset with this id, or null.
const orvel_core::views::SectionSpec* split_section(std::string_view id) {
  for (const auto& s : PresetId(PresetId::Splits).spec().sections) {
    if (s.id.view() == id) return &s;
  }
  return nullptr;
}

// The store searches a split scope as the inbox listing of its mailbox.
orvel_core::Result<orvel_store::search::Found, Fault> split_search(orvel_store::Store& store,
                                                                   const orvel_store::search::Parsed& parsed,
                                                                   std::string_view scope, std::int64_t now_ms) {
  if (scope.starts_with(kSplitPrefix)) scope.remove_prefix(kSplitPrefix.size());
  return from_store(store.searcher().search_all(parsed, scope, now_ms));
}

std::vector<Key> hit_keys(const std::vector<Hit>& hits) {
  std::vector<Key> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.emplace_back(h.account, h.conversation);
  return out;
}

void fp_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void fp_text(std::string& out, std::string_view text) {
  out += text;
  out += static_cast<char>(0xFF);
}

std::uint64_t page_fingerprint(std::uint64_t revision, std::uint64_t state, std::string_view mailbox,
                          const std::vector<SavedSplit>& saved, const orvel_api::list::SplitRead::Page& page) {
  std::string data;
  fp_u64(data, revision);
  fp_u64(data, state);
  fp_text(data, mailbox);
  fp_u64(data, saved.size());
  for (const auto& s : saved) {
    fp_text(data, s.id);
    fp_text(data, s.name);
    fp_text(data, s.query);
  }
  fp_text(data, page.split);
  fp_text(data, page.text);
  data += static_cast<char>(page.unread_only ? 1 : 0);
  // Both keys 0: the fingerprint must be the same in every process.
  return orvel_domain::siphash13(0, 0, data);
}

// The start position a cursor gives under `prefix`; Stale when it is not one
// of this request's cursors.
orvel_core::Result<std::uint64_t, Fault> cursor_start(const std::optional<std::string>& after, std::string_view prefix) {
  if (!after) return std::uint64_t{0};
  std::string_view rest = *after;
  if (!rest.starts_with(prefix)) return Err(split_stale());
  rest.remove_prefix(prefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size()) return Err(split_stale());
  return v;
}

// The own addresses of every shown account.
orvel_core::Result<Owners, Fault> split_owners(orvel_store::Store& store) {
  ORVEL_TRY_ASSIGN(auto accounts, from_store(store.reader_reads().shown_accounts()));
  return owners(store, accounts);
}

orvel_api::list::ViewQuery splits_query(std::string_view mailbox) {
  orvel_api::list::ViewQuery q;
  q.preset = PresetId::Splits;
  if (mailbox != "@inboxes") q.route.scope = orvel_core::mailbox::MailScope::Mailbox{std::string(mailbox)};
  return q;
}

orvel_core::Result<std::vector<orvel_api::list::SplitCount>, Fault> split_counts(
    orvel_store::Store& store, std::string_view mailbox, const orvel_store::projection::ListScope& scope,
    std::string_view split_text, const std::vector<SavedMatches>& matches,
    const orvel_core::time::LocalClock& clock) {
  ORVEL_TRY_ASSIGN(auto g, groups(store, splits_query(mailbox), scope));
  std::vector<orvel_api::list::SplitCount> out;
  for (const auto& group : g.groups) {
    out.push_back({std::string(group.spec->id.view()), std::string(group.spec->title.view()), group.count.total,
                   group.count.unread, false, false});
  }
  for (const auto& m : matches) {
    ORVEL_TRY_ASSIGN(auto unread, m.unread(store, split_text, clock));
    out.push_back({m.split->id, m.split->name, m.hits.size(), unread.hits.size(), m.more, unread.more});
  }
  return out;
}

struct PageCandidates {
  std::vector<Hit> hits;
  bool more = false;
};

// The conversations of a page's split before the page is cut.
orvel_core::Result<PageCandidates, Fault> page_candidates(orvel_store::Store& store,
                                                 const orvel_store::projection::ListScope& scope,
                                                 std::string_view split_text,
                                                 const orvel_api::list::SplitRead::Page& page,
                                                 const std::vector<SavedMatches>& matches,
                                                 const orvel_core::time::LocalClock& clock) {
  std::optional<std::vector<Hit>> filter;
  if (!page.text.empty()) {
    if (page.text.size() > kTextMost) return Err(split_invalid());
    const auto parsed = orvel_store::search::parse(page.text, clock.now_ms, clock.offset_ms(clock.now_ms));
    ORVEL_TRY_ASSIGN(auto found, from_store(orvel_store::inbox_search_keys(store, parsed, split_text, clock.now_ms)));
    filter = std::move(found);
  }
  auto saved = std::find_if(matches.begin(), matches.end(), [&](const SavedMatches& m) { return m.split->id == page.split; });
  PageCandidates out;
  if (saved != matches.end()) {
    if (page.unread_only) {
      ORVEL_TRY_ASSIGN(auto unread, saved->unread(store, split_text, clock));
      out.hits = std::move(unread.hits);
      out.more = unread.more;
    } else {
      out.hits = saved->hits;
      out.more = saved->more;
    }
    if (filter) {
      const std::set<std::pair<std::string_view, std::string_view>> in(
          [&] {
            std::set<std::pair<std::string_view, std::string_view>> s;
            for (const auto& h : *filter) s.emplace(h.account, h.conversation);
            return s;
          }());
      std::erase_if(out.hits, [&](const Hit& h) { return !in.contains({h.account, h.conversation}); });
    }
    return out;
  }
  if (!split_section(page.split)) return Err(split_invalid());
  ORVEL_TRY_ASSIGN(auto facets, from_store(store.read_model().inbox_facets(scope, hit_keys(filter ? *filter : std::vector<Hit>{}))));
  for (auto& [key, facet, current] : facets) {
    ORVEL_TRY_ASSIGN(auto id, builtin(facet));
    if (id == page.split && (facet.unread || !page.unread_only)) out.hits.push_back(Hit{key.account, key.id});
  }
  return out;
}

orvel_core::Result<Answer, Fault> split_page(orvel_store::Store& store, std::string_view mailbox,
                                             const orvel_store::projection::ListScope& scope,
                                             std::string_view split_text, const std::vector<SavedSplit>& saved,
                                             const std::vector<SavedMatches>& matches,
                                             const orvel_api::list::SplitRead::Page& page,
                                             const orvel_core::time::LocalClock& clock, std::uint64_t revision,
                                             std::uint64_t state, bool scope_flag) {
  const std::uint64_t epoch = page_fingerprint(revision, state, mailbox, saved, page);
  const std::uint64_t size = page.limit == 0 ? 1 : std::min(page.limit, kPageMost);
  const std::string prefix = "page:" + std::to_string(revision) + ":" + std::to_string(epoch) + ":";
  ORVEL_TRY_ASSIGN(const std::uint64_t start, cursor_start(page.after, prefix));

  Answer::SplitPage out{};
  const auto* section = split_section(page.split);
  if (section && page.text.empty()) {
    // A built-in split without text is its tab of the list, laid out flat,
    // also when a saved split took the same id.
    auto q = splits_query(mailbox);
    q.route.tab = section->id;
    q.after = page.after;
    q.epoch = epoch;
    q.limit = size;
    q.unread_only = page.unread_only;
    ORVEL_TRY_ASSIGN(auto listed, view_page(store, q, clock, revision, true, scope_flag));
    for (auto& row : listed.rows) {
      if (auto* t = std::get_if<orvel_api::list::Row::Thread>(&row.v)) out.rows.push_back(std::move(t->value));
    }
    out.total = listed.rows_total;
    out.next = std::move(listed.next);
    out.more = false;
  } else {
    ORVEL_TRY_ASSIGN(auto found, page_candidates(store, scope, split_text, page, matches, clock));
    const std::uint64_t total = found.hits.size();
    if (start > total) return Err(split_stale());
    const std::uint64_t end = std::min(total, size > std::numeric_limits<std::uint64_t>::max() - start
                                                  ? std::numeric_limits<std::uint64_t>::max()
                                                  : start + size);
    std::vector<Hit> shown(found.hits.begin() + static_cast<std::ptrdiff_t>(start),
                           found.hits.begin() + static_cast<std::ptrdiff_t>(end));
    ORVEL_TRY_ASSIGN(out.rows, hit_rows(store, shown));
    out.total = total;
    out.more = found.more;
    if (end < total) out.next = prefix + std::to_string(end);
  }
  std::vector<Key> keys;
  for (const auto& r : out.rows) keys.push_back(r.key);
  ORVEL_TRY_ASSIGN(out.members, membership(store, scope, keys, matches));
  return Answer(std::move(out));
}

}  // namespace

std::string split_scope(std::string_view mailbox) { return std::string(kSplitPrefix) + std::string(mailbox); }

orvel_core::Result<std::string_view, Fault> builtin(const orvel_store::projection::Facet& facet) {
  const PresetId preset = PresetId::Splits;
  auto at = section(preset, facet);
  if (!at) return Err(split_invalid());
  return preset.spec().sections[*at].id.view();
}

orvel_core::Result<Keys, Fault> search_keys(orvel_store::Store& store, std::string_view scope,
                                            std::string_view text, const orvel_core::time::LocalClock& clock) {
  if (text.empty() || text.size() > kTextMost) return Keys{};
  const auto parsed = orvel_store::search::parse(text, clock.now_ms, clock.offset_ms(clock.now_ms));
  ORVEL_TRY_ASSIGN(auto found, split_search(store, parsed, scope, clock.now_ms));
  return Keys{std::move(found.hits), found.more};
}

orvel_core::Result<Keys, Fault> SavedMatches::unread(orvel_store::Store& store, std::string_view scope,
                                                     const orvel_core::time::LocalClock& clock) const {
  const auto narrowed = orvel_core::search_text::unread_split_text(split->query, text);
  if (!narrowed) return Keys{};
  return search_keys(store, scope, *narrowed, clock);
}

orvel_core::Result<std::vector<SplitMember>, Fault> membership(orvel_store::Store& store,
                                                               const orvel_store::projection::ListScope& scope,
                                                               const std::vector<Key>& keys,
                                                               const std::vector<SavedMatches>& saved) {
  ORVEL_TRY_ASSIGN(auto facets, from_store(store.read_model().inbox_facets(scope, keys)));
  std::map<std::pair<std::string, std::string>, SplitMember> found;
  for (auto& [key, facet, current] : facets) {
    ORVEL_TRY_ASSIGN(auto id, builtin(facet));
    auto at = std::pair(key.account, key.id);
    found.emplace(std::move(at), SplitMember{std::move(key), std::string(id), {}});
  }
  for (const auto& m : saved) {
    for (const auto& h : m.hits) {
      if (auto it = found.find(std::pair(h.account, h.conversation)); it != found.end()) {
        it->second.saved.push_back(m.split->id);
      }
    }
  }
  std::vector<SplitMember> out;
  out.reserve(found.size());
  for (auto& [at, member] : found) out.push_back(std::move(member));
  return out;
}

orvel_core::Result<Answer, Fault> inspect(orvel_store::Store& store, std::string_view mailbox,
                                          const std::vector<SavedSplit>& saved,
                                          const orvel_api::list::SplitRead& read,
                                          const orvel_core::time::LocalClock& clock, std::uint64_t revision,
                                          std::uint64_t state, bool scope_flag) {
  ORVEL_TRY_ASSIGN(auto scope, from_store(store.read_model().list_scope(mailbox, clock.now_ms)));
  scope.live_unread = scope_flag;
  if (saved.size() > kSavedMost || scope.since == orvel_store::projection::kNoWindow) return Err(split_invalid());
  const std::string split_text = split_scope(mailbox);

  std::vector<SavedMatches> matches;
  if (!saved.empty()) {
    ORVEL_TRY_ASSIGN(auto map, split_owners(store));
    std::set<std::string> union_of;
    for (const auto& [account, addresses] : map) union_of.insert(addresses.begin(), addresses.end());
    const std::vector<std::string> mine(union_of.begin(), union_of.end());
    for (const auto& s : saved) {
      SavedMatches m{orvel_core::search_text::engine_text(s.query, mine), {}, false, &s};
      ORVEL_TRY_ASSIGN(auto found, search_keys(store, split_text, m.text, clock));
      m.hits = std::move(found.hits);
      m.more = found.more;
      matches.push_back(std::move(m));
    }
  }

  using Read = orvel_api::list::SplitRead;
  if (std::holds_alternative<Read::Counts>(read.v)) {
    ORVEL_TRY_ASSIGN(auto out, split_counts(store, mailbox, scope, split_text, matches, clock));
    return Answer(Answer::SplitCounts{std::move(out)});
  }
  if (const auto* members = std::get_if<Read::Members>(&read.v)) {
    ORVEL_TRY_ASSIGN(auto out, membership(store, scope, members->value, matches));
    return Answer(Answer::SplitMembers{std::move(out)});
  }
  return split_page(store, mailbox, scope, split_text, saved, matches, std::get<Read::Page>(read.v), clock,
                    revision, state, scope_flag);
}

orvel_core::Result<std::vector<Key>, Fault> message_scope(orvel_store::Store& store, std::string_view mailbox,
                                                          std::string_view split,
                                                          const std::vector<SavedSplit>& saved,
                                                          const orvel_core::time::LocalClock& clock) {
  ORVEL_TRY_ASSIGN(auto scope, from_store(store.read_model().list_scope(mailbox, clock.now_ms)));
  if (scope.since == orvel_store::projection::kNoWindow) return Err(split_invalid());
  const std::string split_text = split_scope(mailbox);
  if (auto s = std::find_if(saved.begin(), saved.end(), [&](const SavedSplit& x) { return x.id == split; });
      s != saved.end()) {
    ORVEL_TRY_ASSIGN(auto map, split_owners(store));
    // Account after account, repeats kept.
    std::vector<std::string> mine;
    for (const auto& [account, addresses] : map) mine.insert(mine.end(), addresses.begin(), addresses.end());
    ORVEL_TRY_ASSIGN(auto found,
                     search_keys(store, split_text, orvel_core::search_text::engine_text(s->query, mine), clock));
    return hit_keys(found.hits);
  }
  if (!split_section(split)) return Err(split_invalid());
  // The whole inbox: a split may hold more conversations than a search keeps.
  ORVEL_TRY_ASSIGN(auto found,
                   from_store(orvel_store::inbox_search_keys(store, orvel_store::search::Parsed{}, split_text,
                                                             clock.now_ms)));
  ORVEL_TRY_ASSIGN(auto facets, from_store(store.read_model().inbox_facets(scope, hit_keys(found))));
  std::vector<Key> out;
  for (auto& [key, facet, current] : facets) {
    ORVEL_TRY_ASSIGN(auto id, builtin(facet));
    if (id == split) out.push_back(std::move(key));
  }
  return out;
}

}  // namespace orvel_engine::list::splits
