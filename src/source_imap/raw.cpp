// The whole stored text of one message, read in 4 MiB partial fetches under
// one hold of the session lock, so no other conversation comes between them.

#include <algorithm>
#include <cstring>

#include "source_imap/imap.hpp"
#include "source_imap/sections.hpp"

namespace source_imap {

using orvel_core::Err;

Pending<std::vector<std::byte>> Imap::raw_read(std::string_view entry, uint64_t limit) {
  auto state = co_await lock_state();
  auto at = co_await resolve(*this, *state, entry);
  if (!at) co_return Err(std::move(at).error());

  std::vector<std::byte> message;
  for (;;) {
    auto examined = co_await state->wire.examine(at->folder->name);
    if (!examined) co_return Err(std::move(examined).error());
    if (examined->first != at->uidvalidity) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));

    const std::string command = "UID FETCH " + std::to_string(at->uid) + " (UID BODY.PEEK[]<" +
                                std::to_string(message.size()) + "." + std::to_string(kRangeLength) + ">)";
    auto reply = co_await state->wire.query_inner(command, wire::ReplyMode::Plain);
    if (!reply) co_return Err(std::move(reply).error());

    // The last whole-message item of the reply is the answer.
    const wire::FetchItem* answer = nullptr;
    for (const wire::Data& data : reply->data) {
      if (data.kind != wire::Data::Kind::Fetch) continue;
      for (const wire::FetchItem& item : data.items) {
        const auto section = body_section(item);
        if (section && section->path.empty() && section->specifier.empty()) answer = &item;
      }
    }
    if (answer == nullptr) co_return Err(SourceError(SourceError::Gone{}));

    const std::string_view bytes = item_bytes(*answer);
    if (bytes.size() > limit - std::min<uint64_t>(limit, message.size()))
      co_return Err(SourceError(SourceError::Limit{}));
    const std::size_t had = message.size();
    message.resize(had + bytes.size());
    if (!bytes.empty()) std::memcpy(message.data() + had, bytes.data(), bytes.size());
    if (bytes.size() < kRangeLength) break;
  }
  co_return message;
}

}  // namespace source_imap
