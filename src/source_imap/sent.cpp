// Before a held submission goes out: has another client of the account sent
// it meanwhile? A draft copy still on the server says no; a message in Sent
// with one of its Message-IDs says yes; one with its subject and recipients
// from about the same time says maybe.

#include "source_imap/sent.hpp"

#include <algorithm>
#include <string>

#include "source_imap/imap.hpp"
#include "source_imap/search.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

// Named, so that the file can share a compile batch with others.
namespace sent_detail {

constexpr int64_t kMsPerDay = 86400000;

// Texts that go between the quotes of a search key as they are.
bool quotable(std::string_view text) {
  return !text.empty() && text.find_first_of("\r\n\"\\") == std::string_view::npos;
}

bool searchable(const os::SentLook& look) {
  return quotable(look.subject) && !look.recipients.empty() &&
         std::all_of(look.recipients.begin(), look.recipients.end(),
                     [](const std::string& r) { return quotable(r); });
}

// The day before the submission's UTC day, its day of the month in two digits.
std::string since_date(int64_t sent_ms) {
  std::string date = search_date(sent_ms - kMsPerDay);
  if (date.find('-') == 1) date.insert(date.begin(), '0');
  return date;
}

}  // namespace sent_detail

std::string sent_look_search(const os::SentLook& look) {
  std::string text = "UID SEARCH SINCE " + sent_detail::since_date(look.sent_ms) + " SUBJECT \"" +
                     look.subject + "\"";
  for (const std::string& r : look.recipients) text += " TO \"" + r + "\"";
  return text;
}

Pending<std::optional<os::SentCopy>> Imap::sent_check(std::span<const std::string> copies,
                                                      std::span<const std::string> message_ids,
                                                      std::span<const os::SentLook> looks,
                                                      std::optional<std::string_view> sent_folder) {
  for (const std::string& copy : copies) {
    auto state = co_await lock_state();
    auto placed = co_await draft_address(*this, *state, copy);
    if (!placed) {
      if (std::holds_alternative<SourceError::Gone>(placed.error().v)) continue;
      co_return Err(std::move(placed).error());
    }
    const auto [folder, uidvalidity, uid] = *placed;
    auto examined = co_await state->wire.examine(folder->name);
    if (!examined) co_return Err(std::move(examined).error());
    if (examined->first != uidvalidity) continue;
    auto found = co_await state->wire.search_uids("UID SEARCH UID " + std::to_string(uid));
    if (!found) co_return Err(std::move(found).error());
    if (!found->empty()) co_return std::optional<os::SentCopy>();
  }
  // Without a Sent folder there is nowhere to look.
  if (!sent_folder) co_return std::optional<os::SentCopy>();

  for (const std::string& mid : message_ids) {
    auto found = co_await find_by_message_id(mid, *sent_folder);
    if (!found) co_return Err(std::move(found).error());
    if (*found) co_return std::optional<os::SentCopy>(os::SentCopy{(*found)->entry, false});
  }

  const auto sent = folders.find(std::string(*sent_folder));
  if (sent == folders.end()) co_return std::optional<os::SentCopy>();
  for (const os::SentLook& look : looks) {
    if (!sent_detail::searchable(look)) continue;
    auto state = co_await lock_state();
    auto examined = co_await state->wire.examine(sent->second.name);
    if (!examined) co_return Err(std::move(examined).error());
    auto found = co_await state->wire.search_uids(sent_look_search(look));
    if (!found) co_return Err(std::move(found).error());
    if (found->empty()) continue;
    const uint32_t newest = *std::max_element(found->begin(), found->end());
    auto copy = co_await copy_identity(*this, *state, sent->first, examined->first, newest);
    if (!copy) co_return Err(std::move(copy).error());
    co_return std::optional<os::SentCopy>(os::SentCopy{std::move(copy->entry), true});
  }
  co_return std::optional<os::SentCopy>();
}

}  // namespace source_imap
