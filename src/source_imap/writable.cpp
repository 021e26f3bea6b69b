// The folders an account may file into: every folder that opens for
// writing, with whether it keeps the seen and flagged marks.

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

}  // namespace source_imap
