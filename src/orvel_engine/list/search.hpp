#pragma once

// Search pages: one search runs once against the full-text index and its hits
// are kept in a small ring of snapshots, from which the first page and every
// later page (asked for with a cursor) are cut, so that paging stays stable
// while the mailbox changes. Runs on a query thread against its read-only
// store snapshot; writes nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_api/list_summary.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::list {

using orvel_api::fault::Fault;

// The limits of a search and of its pages.
inline constexpr std::size_t kQueryMaxBytes = 1024;
inline constexpr std::uint64_t kPageMost = 200;
inline constexpr std::size_t kSnapshotsKept = 8;
inline constexpr std::size_t kEntityMatches = 3;
inline constexpr std::uint64_t kQuickRows = 6;

// The hits of one search, kept for its later pages.
struct Snapshot {
  std::string query;  // as the caller passed it, not trimmed
  std::string scope;
  std::vector<orvel_store::search::Hit> hits;  // in result order, at most 1000
  std::vector<orvel_api::list::Rejected> rejected;
  std::vector<orvel_api::list::EntityHit> entities;
  std::uint64_t id = 0;
  std::uint64_t revision = 0;  // the read model's revision when it ran
  bool more = false;           // more than the hits kept were found
  bool ranked = false;
};

// The snapshots of one query thread, oldest first; only that thread uses it.
struct Snapshots {
  std::deque<Snapshot> ring;
  std::uint64_t counter = 0;  // the id of the newest snapshot; the first is 1

  // Adds `snapshot` under a new id, dropping the oldest beyond eight; the id.
  std::uint64_t add(Snapshot snapshot);
  // The snapshot `id` of exactly this query and scope, if still kept.
  const Snapshot* find(std::uint64_t id, std::string_view query, std::string_view scope) const;
};

// A later page's cursor: "search:" id ":" offset.
struct Cursor {
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  bool operator==(const Cursor&) const = default;
};
std::string cursor_text(const Cursor& cursor);
// None unless exactly "search", an id and an offset, the numbers unsigned
// decimals (a leading "+" allowed).
std::optional<Cursor> parse_cursor(std::string_view text);

// The highlight terms of a parsed query.
struct Terms {
  std::vector<std::string> words;    // the free words
  std::vector<std::string> subject;  // words, then subject: values
  std::vector<std::string> sender;   // words, then from: values
  std::vector<std::string> people;   // words, then from:, then to: and cc: values
};
Terms terms(const orvel_store::search::Parsed& parsed);

// One page of a search of `query` in `scope`: a new search without `cursor`,
// else the page the cursor names from the ring. Invalid for a blank query,
// one over 1024 bytes or a malformed cursor; Stale when the cursor's
// snapshot is gone or belongs to another query or scope.
orvel_core::Result<orvel_api::list::SearchPage, Fault> search_page(
    orvel_store::Store& store, Snapshots& snapshots, orvel_store::intent::Cache& cache,
    std::string_view query, std::string_view scope, std::uint64_t page_size,
    std::optional<std::string_view> cursor, const orvel_core::time::LocalClock& clock,
    std::uint64_t revision);

// The best six rows of a quick search over all live mail.
orvel_core::Result<std::vector<orvel_api::list::Summary>, Fault> search(
    orvel_store::Store& store, orvel_store::intent::Cache& cache, std::string_view query,
    const orvel_core::time::LocalClock& clock);

// The rows of conversation hits, in hit order: from the live mail, else the
// junk, else the trash; hits without a card, and repeated hits, give none.
orvel_core::Result<std::vector<orvel_api::list::Summary>, Fault> hit_rows(
    orvel_store::Store& store, const std::vector<orvel_store::search::Hit>& hits);

}  // namespace orvel_engine::list
