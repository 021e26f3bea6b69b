// The Gmail source's server search: one page of the message list under
// Gmail's own query language, given back as entry ids of this account.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/http/call_inline.hpp"

namespace source_gmail {

namespace gmail_search {

constexpr std::uint64_t kHitsMost = 500;
constexpr std::uint64_t kAnswerLimit = 2'097'152;
constexpr std::uint32_t kUnits = 5;

// One listed message as the answer gives it. Its id is checked by the
// search itself, so that a malformed one fails the whole page instead of
// being left out of it.
struct Hit {
  std::string id;
  static constexpr FieldOpts json_fields[] = {{"id", {}, Presence::Defaulted}};
  bool operator==(const Hit&) const = default;
};
ORVEL_RECORD(Hit, id)

struct Hits {
  std::vector<Hit> messages;
  std::optional<std::string> next_page_token;
  static constexpr FieldOpts json_fields[] = {
      {"messages", {}, Presence::Defaulted},
      {"next_page_token", "nextPageToken"},
  };
  bool operator==(const Hits&) const = default;
};
ORVEL_RECORD(Hits, messages, next_page_token)

}  // namespace gmail_search

Pending<orvel_source::SearchPage> Gmail::search(orvel_source::RemoteQuery asked) {
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  const std::uint64_t most = asked.limit == 0 ? 1 : std::min(asked.limit, gmail_search::kHitsMost);
  const std::string most_text = std::to_string(most);
  http::Query q = query({{"q", asked.text},
                         {"maxResults", most_text},
                         {"includeSpamTrash", asked.spam_and_trash ? "true" : "false"},
                         {"fields", "messages(id,threadId),nextPageToken"}});
  if (asked.folder) {
    auto label = label_id(*asked.folder);
    if (!label) co_return orvel_core::Err(label.error());
    q.emplace_back("labelIds", std::string(*label));
  }
  if (asked.page_token) q.emplace_back("pageToken", std::move(*asked.page_token));
  constexpr std::string_view kListPath = "messages";
  auto listed = co_await api_->get<gmail_search::Hits>(
      kListPath, std::move(q), gmail_search::kAnswerLimit, gmail_search::kUnits);
  if (!listed) co_return orvel_core::Err(std::move(listed).error());
  orvel_source::SearchPage page;
  page.ids.reserve(listed->messages.size());
  for (const auto& hit : listed->messages) {
    if (!valid(hit.id)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
    page.ids.push_back(mid(hit.id));
  }
  page.complete = !listed->next_page_token;
  page.next_page = std::move(listed->next_page_token);
  co_return std::move(page);
}

}  // namespace source_gmail
