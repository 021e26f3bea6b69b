// The short operations of the IMAP source: folder counts, the account's
// description, the polite close, the draft identity and the append-size check.

#include <algorithm>
#include <charconv>

#include "orvel_source/reasons.hpp"
#include "source_imap/imap.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {

// The most folders one call counts; the rest of the list is ignored.
constexpr std::size_t kMaxCountedFolders = 64;

// The two capabilities the description of an IMAP account names; their
// numbers are shared with the readers of the list.
constexpr os::Capability kCapability13 = 13;
constexpr os::Capability kCapability0 = 0;

constexpr std::string_view kAppendLimit = "APPENDLIMIT=";

// The number of an APPENDLIMIT= value: decimal digits with an optional "+";
// none for anything else, including a value beyond 64 bits.
std::optional<uint64_t> append_limit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Pending<std::vector<os::PlaceCount>> Imap::folder_place_counts(std::span<const std::string> boxes) {
  auto state = co_await lock_state();
  std::vector<os::PlaceCount> rows;
  for (const std::string& box : boxes.first(std::min(boxes.size(), kMaxCountedFolders))) {
    const auto found = folders.find(box);
    if (found == folders.end()) continue;
    auto examined = co_await state->wire.examine_state(found->second.name);
    if (!examined) co_return Err(std::move(examined.error()));
    os::PlaceCount row{box, examined->exists, 0, false};
    if (examined->exists != 0) {
      auto unseen = co_await state->wire.search_uids("UID SEARCH UNSEEN");
      if (!unseen) co_return Err(std::move(unseen.error()));
      row.unread = unseen->size();
    }
    rows.push_back(std::move(row));
  }
  // The selected folder is no longer the one a kept plan was made in.
  state->plan.reset();
  co_return rows;
}

Pending<os::Discovery> Imap::discovery() {
  os::Discovery d;
  d.account = account;
  d.name = account;
  d.kind = "imap";
  d.identity = os::Actor{user, std::nullopt};
  for (const auto& [id, folder] : folders)
    d.collections.push_back(os::Collection{id, folder.display, folder.role});
  std::stable_sort(d.collections.begin(), d.collections.end(),
                   [](const os::Collection& a, const os::Collection& b) {
                     return (a.role == os::CollectionRole::Inbox) >
                            (b.role == os::CollectionRole::Inbox);
                   });
  if (!d.collections.empty()) d.stream = d.collections.front().id;
  d.hue = 180.0f;
  d.labels = gmail();
  d.capabilities = {{kCapability13, false}, {kCapability0, !gmail()}};
  co_return d;
}

Pending<void> Imap::end_session() {
  auto state = co_await lock_state();
  co_await state->wire.logout();
  co_return orvel_core::Result<void, SourceError>();
}

Pending<std::optional<os::DraftCopy>> Imap::draft_identity(std::string_view entry) {
  // A stored draft is addressed by the entry id of its message.
  co_return std::optional<os::DraftCopy>(os::DraftCopy{std::string(entry), std::string(entry)});
}

SourceResult<void> Imap::check_append(uint64_t size) const {
  for (const std::string& capability : capabilities) {
    if (!std::string_view(capability).starts_with(kAppendLimit)) continue;
    const auto limit = append_limit(std::string_view(capability).substr(kAppendLimit.size()));
    if (limit && size > *limit) {
      return Err(SourceError(SourceError::Provider{os::client_failure(os::FailureKind::Limit, "appendLimit")}));
    }
    break;
  }
  return {};
}

}  // namespace source_imap
