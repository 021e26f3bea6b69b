// Reading one message again by its entry id, for entries held as unreadable
// whose retry time came. A message still unreadable is a failure here, not a
// placeholder: the caller postpones or gives up the retry.

#include <string>
#include <variant>
#include <vector>

#include "orvel_source/reasons.hpp"
#include "source_imap/fetch.hpp"
#include "source_imap/imap.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

std::optional<SourceError> fetch::reread_failure(std::string_view reason) {
  const std::size_t at = reason.find(" at ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view code = reason.substr(0, at);
  if (code == "headerTooLarge") return std::nullopt;  // only the header was cut
  os::ProviderFailure f = os::ProviderFailure::shape(reason.substr(at + 4));
  if (code == os::reasons::kUnreadableStructure) {
    f.reason = os::reasons::kUnreadableStructure;
  } else if (code == os::reasons::kUnreadableHeader) {
    f.reason = os::reasons::kUnreadableHeader;
  } else if (code == os::reasons::kMessageTooLarge) {
    f.kind = os::FailureKind::Limit;
    f.reason = os::reasons::kMessageTooLarge;
  } else {
    f.reason = os::reasons::kUnreadableMessage;
  }
  return SourceError(SourceError::Provider{std::move(f)});
}

Pending<std::vector<os::Change>> Imap::reread_message(std::string_view entry_view) {
  const std::string entry(entry_view);
  auto state = co_await lock_state();
  auto where = co_await resolve(*this, *state, entry);
  if (!where) co_return Err(std::move(where).error());
  auto examined = co_await state->wire.examine(where->folder->name);
  if (!examined) co_return Err(std::move(examined).error());
  if (examined->first != where->uidvalidity) co_return Err(SourceError(SourceError::Gone{}));

  const std::vector<uint32_t> uid(1, where->uid);
  SourceResult<MessageChanges> read = Err(SourceError(SourceError::Gone{}));
  if (gmail()) {
    read = co_await gmail_fetch(*this, *state, where->folder_id, where->uidvalidity, uid, true);
  } else {
    read = co_await fetch_headers(*this, *state, where->folder_id, where->uidvalidity, uid);
  }
  if (!read) co_return Err(std::move(read).error());
  const auto found = read->find(where->uid);
  if (found == read->end()) co_return Err(SourceError(SourceError::Gone{}));
  std::vector<os::Change> changes = std::move(found->second);
  for (const os::Change& c : changes) {
    const auto* problem = std::get_if<os::Change::Problem>(&c.v);
    if (problem == nullptr) continue;
    if (auto failure = fetch::reread_failure(problem->reason)) co_return Err(std::move(*failure));
  }
  if (!gmail()) changes.insert(changes.begin(), os::Change::RemoveEntry{entry});
  co_return std::move(changes);
}

}  // namespace source_imap
