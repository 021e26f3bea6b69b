// Which messages had some labels added or removed since a history id: the
// label records of the account's history walked page by page.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "source_gmail/gmail_history.hpp"
#include "source_gmail/http/call_inline.hpp"

namespace source_gmail {

namespace label_events {

// A longer history is not walked: the answer is then unknown.
constexpr int kMostPages = 200;

// The history can no longer be read from the start id.
bool unfollowable(const SourceError& e) {
  return std::holds_alternative<SourceError::InvalidCheckpoint>(e.v) || gone(e);
}

}  // namespace label_events

Pending<std::optional<std::set<std::string>>> Gmail::label_events_since(
    std::vector<std::string> labels, std::string start) {
  using Answer = std::optional<std::set<std::string>>;
  const std::string prefix = mailbox(account_, "");
  std::set<std::string> wanted;
  for (const auto& box : labels)
    if (box.starts_with(prefix)) wanted.insert(box.substr(prefix.size()));

  std::set<std::string> touched;
  std::optional<std::string> token;
  for (int pages = 1;; ++pages) {
    http::Query q = query({{"startHistoryId", start},
                           {"historyTypes", "labelAdded"},
                           {"maxResults", "500"},
                           {"fields", "history(labelsAdded,labelsRemoved),historyId,nextPageToken"},
                           {"historyTypes", "labelRemoved"}});
    if (token) q.emplace_back("pageToken", *token);
    constexpr std::string_view kHistoryPath = "history";
    auto page = co_await api_->get<HistoryPage>(
        kHistoryPath, std::move(q), history_walk::kHistoryAnswerLimit, history_walk::kHistoryUnits);
    if (!page) {
      if (label_events::unfollowable(page.error())) co_return Answer();
      co_return orvel_core::Err(std::move(page).error());
    }
    for (const auto& record : page->history.items) {
      for (const auto* list : {&record.labels_added, &record.labels_removed}) {
        for (const auto& e : list->items) {
          const bool named = std::any_of(e.label_ids.begin(), e.label_ids.end(),
                                         [&](const std::string& l) { return wanted.contains(l); });
          if (!named) continue;
          if (!valid(e.message.id)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
          touched.insert(mid(e.message.id));
        }
      }
    }
    if (!page->next_page_token) co_return Answer(std::move(touched));
    if (pages >= label_events::kMostPages) co_return Answer();
    token = std::move(page->next_page_token);
  }
}

}  // namespace source_gmail
