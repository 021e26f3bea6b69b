// The folders an account may file into: every folder that opens for
// writing, with whether it keeps the seen and flagged marks; and the making
// of the folder snoozed mail goes to.

#include <algorithm>
#include <vector>

#include "source_imap/imap.hpp"
#include "source_imap/write/select.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

Pending<std::vector<os::WritableFolder>> Imap::writable_folders() {
  if (!writable) co_return Err(SourceError(SourceError::Unsupported{}));
  auto state = co_await lock_state();
  std::vector<os::WritableFolder> out;
  // The map's order is the folder ids' byte order.
  for (const auto& [id, folder] : folders) {
    // Without Gmail's extension the \All folder only mirrors the others.
    if (folder.role == os::CollectionRole::All) continue;
    auto reply = co_await write::select(state->wire, folder.name);
    if (!reply) {
      if (std::holds_alternative<SourceError::Refused>(reply.error().v)) continue;
      co_return Err(std::move(reply).error());
    }
    if (!write::writable(*reply)) continue;
    out.push_back(os::WritableFolder{id, write::permanent(*reply, "\\Seen"), write::permanent(*reply, "\\Flagged")});
  }
  co_return out;
}

namespace {

bool has_snooze_folder(const Folders& list) {
  return std::ranges::any_of(list, [](const auto& entry) { return entry.second.name == kSnoozeFolder; });
}

}  // namespace

Pending<void> Imap::ensure_snooze_folder() {
  if (!writable) co_return Err(SourceError(SourceError::Unsupported{}));
  if (has_snooze_folder(folders)) co_return orvel_core::Result<void, SourceError>();
  auto body = wire::CommandBody::create(kSnoozeFolder);
  if (!body) co_return Err(SourceError(SourceError::Protocol{}));
  auto state = co_await lock_state();
  auto created = co_await state->wire.command(std::move(*body));
  // A folder made meanwhile (by another client) is refused as existing.
  if (!created && !std::holds_alternative<SourceError::Refused>(created.error().v))
    co_return Err(std::move(created).error());
  auto listed = co_await list_folders(account, capabilities, state->wire);
  if (!listed) co_return Err(std::move(listed).error());
  if (!has_snooze_folder(*listed)) co_return Err(SourceError(SourceError::Refused{}));
  co_return orvel_core::Result<void, SourceError>();
}

}  // namespace source_imap
