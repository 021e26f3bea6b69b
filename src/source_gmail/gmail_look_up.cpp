// Reading particular messages back: by Message-ID through a Gmail search
// and by entry id, each message replaced as a whole.
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvel_mail/compose.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/call_inline.hpp"

namespace source_gmail {

namespace gmail_look_up {

constexpr std::uint64_t kSearchLimit = 65'536;
constexpr std::uint32_t kSearchUnits = 5;

bool ends_the_search(const SourceError& e) {
  return std::holds_alternative<SourceError::Offline>(e.v) ||
         std::holds_alternative<SourceError::Authorization>(e.v);
}

}  // namespace gmail_look_up

using namespace gmail_look_up;

Pending<std::vector<Change>> Gmail::look_up(std::optional<std::string> message_id,
                                            std::span<const std::string> entry_ids) {
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());

  std::set<std::string> wanted;
  for (const auto& entry : entry_ids) {
    auto id = native(entry);
    if (id && valid(*id)) wanted.emplace(*id);
  }
  const bool had_entries = !wanted.empty();

  std::optional<SourceError> search_failed;
  std::optional<std::string> bare = message_id ? orvel_mail::bare_id(*message_id) : std::nullopt;
  if (bare) {
    std::string q_text = "rfc822msgid:" + *bare;
    http::Query q = query({{"q", q_text},
                           {"includeSpamTrash", "true"},
                           {"maxResults", "20"},
                           {"fields", "messages(id,threadId)"}});
    constexpr std::string_view kSearchPath = "messages";
    auto found = co_await api_->get<Listing>(kSearchPath, std::move(q), kSearchLimit, kSearchUnits);
    if (found) {
      for (auto& m : found->messages.items) wanted.insert(std::move(m.id));
    } else {
      if (!had_entries || ends_the_search(found.error()))
        co_return orvel_core::Err(std::move(found).error());
      search_failed = std::move(found).error();
    }
  }

  std::vector<Change> changes;
  for (const auto& id : wanted) {
    auto m = co_await fetch(id, true);
    if (!m && !gone(m.error())) co_return orvel_core::Err(std::move(m).error());
    changes.push_back(Change::RemoveEntry{mid(id)});
    if (!m) continue;
    Entries own;
    Seen fresh;
    auto taken = co_await take(own, std::move(*m), std::move(fresh), changes, std::nullopt);
    if (!taken) co_return orvel_core::Err(std::move(taken).error());
  }

  if (search_failed && std::getenv("ORVEL_LOG") != nullptr)
    std::cerr << "source-gmail: the Message-ID search failed; read back by ID: " << *search_failed
              << "\n";
  co_return std::move(changes);
}

}  // namespace source_gmail
