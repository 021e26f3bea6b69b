// The server's own conversation counts of labels: asked for on demand, and
// taken into a sync page at most once a minute per client.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/call_inline.hpp"

namespace source_gmail {

namespace gmail_counts {

// The answer of labels.get, asked for its two counts only.
struct Counts {
  uint64_t threads_total = 0;
  uint64_t threads_unread = 0;
  static constexpr FieldOpts json_fields[] = {
      {"threads_total", "threadsTotal", Presence::Defaulted},
      {"threads_unread", "threadsUnread", Presence::Defaulted},
  };
  bool operator==(const Counts&) const = default;
};
ORVEL_RECORD(Counts, threads_total, threads_unread)

constexpr std::uint64_t kCountsLimit = 4096;
constexpr std::uint64_t kCountsLabelsLimit = 1'048'576;
constexpr std::uint32_t kCountsUnits = 1;
constexpr std::size_t kPlaceBudget = 64;
constexpr std::size_t kCensusLabels = 500;
// Counting again within this many whole seconds is skipped.
constexpr std::chrono::seconds kCountQuiet{59};
constexpr std::string_view kCountsInbox = "INBOX";

boost::asio::awaitable<http::Result<Counts>> read_counts(http::Api& api, std::string_view label) {
  std::string path = "labels/";
  path += label;
  http::Query q = query({{"fields", "threadsTotal,threadsUnread"}});
  co_return co_await api.get<Counts>(path, std::move(q), kCountsLimit, kCountsUnits);
}

// The labels a client's first count covers, in answer order; INBOX alone when
// they cannot be listed.
boost::asio::awaitable<std::vector<std::string>> census_labels(http::Api& api) {
  http::Query q = query({{"fields", "labels(id,name)"}});
  constexpr std::string_view kCountsLabelsPath = "labels";
  auto listed = co_await api.get<Labels>(kCountsLabelsPath, std::move(q), kCountsLabelsLimit,
                                         kCountsUnits);
  std::vector<std::string> out;
  if (!listed) {
    out.emplace_back(kCountsInbox);
    co_return out;
  }
  for (Label& label : listed->labels.items) {
    if (out.size() == kCensusLabels) break;
    if (valid(label.id)) out.push_back(std::move(label.id));
  }
  co_return out;
}

}  // namespace gmail_counts

Pending<std::vector<orvel_source::PlaceCount>> Gmail::place_counts(
    std::span<const std::string> boxes) {
  std::vector<std::string> places(boxes.begin(),
                                  boxes.begin() + std::min(boxes.size(), gmail_counts::kPlaceBudget));
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  std::vector<orvel_source::PlaceCount> out;
  out.reserve(places.size());
  for (std::string& place : places) {
    auto label = label_id(place);
    if (!label) co_return orvel_core::Err(label.error());
    auto counts = co_await gmail_counts::read_counts(*api_, *label);
    if (!counts) co_return orvel_core::Err(std::move(counts).error());
    out.push_back(orvel_source::PlaceCount{std::move(place), counts->threads_total,
                                           counts->threads_unread, true});
  }
  co_return out;
}

boost::asio::awaitable<void> Gmail::provider_counts(std::vector<Change>& changes) {
  bool counted_before = false;
  {
    auto at = api_->counted_at.lock();
    const http::Instant now = http::Clock::now();
    if (*at && std::chrono::duration_cast<std::chrono::seconds>(now - **at) <=
                   gmail_counts::kCountQuiet)
      co_return;
    counted_before = at->has_value();
    // Set before any request, so a count whose requests all fail still waits its minute.
    *at = now;
  }
  std::vector<std::string> labels;
  if (counted_before)
    labels.emplace_back(gmail_counts::kCountsInbox);
  else
    labels = co_await gmail_counts::census_labels(*api_);
  for (const std::string& label : labels) {
    // A label that cannot be counted is left out; the others still count.
    auto counts = co_await gmail_counts::read_counts(*api_, label);
    if (!counts) continue;
    changes.push_back(
        Change::Counts{mailbox(account_, label), counts->threads_total, counts->threads_unread, true});
  }
}

}  // namespace source_gmail
