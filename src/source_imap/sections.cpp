// Byte ranges of one section of a stored message, read by partial fetches,
// and the reading of the BODY items they answer with.

#include "source_imap/sections.hpp"

#include "orvel_source/reasons.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

std::string_view section_text(std::string_view part) noexcept {
  return part.substr(0, part.find(':'));
}

orvel_core::Result<std::vector<uint32_t>, SourceError> section_path(std::string_view text) {
  std::vector<uint32_t> path;
  for (;;) {
    const std::size_t dot = text.find('.');
    const auto number = decimal_u32(text.substr(0, dot));
    if (!number || *number == 0) return Err(SourceError(SourceError::Protocol{}));
    path.push_back(*number);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (path.size() > kMaxSectionDepth) return Err(SourceError(SourceError::Unsupported{}));
  return path;
}

std::optional<BodySection> body_section(const wire::FetchItem& item) {
  std::string_view name = item.name;
  if (!name.starts_with("BODY[") || !name.ends_with(']')) return std::nullopt;
  name = name.substr(5, name.size() - 6);
  BodySection section;
  // Leading numbers are the part path; the first piece that is not one
  // starts the specifier.
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view piece = name.substr(0, dot);
    const auto number = decimal_u32(piece);
    if (!number || piece.front() == '+') break;
    section.path.push_back(*number);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  section.specifier = std::string(name);
  return section;
}

std::string_view item_bytes(const wire::FetchItem& item) noexcept {
  return item.value.kind == wire::Value::Kind::String ? std::string_view(item.value.text) : std::string_view();
}

bool item_nil(const wire::FetchItem& item) noexcept { return item.value.kind == wire::Value::Kind::Nil; }

SourceError unreadable_part() {
  return SourceError(SourceError::Provider{os::client_failure(os::FailureKind::InvalidResponse, "unreadablePart")});
}

Pending<std::string> Imap::section_range(std::string_view entry, std::string_view part, uint64_t offset,
                                         uint64_t length) {
  auto state = co_await lock_state();
  auto at = co_await resolve(*this, *state, entry);
  if (!at) co_return Err(std::move(at).error());
  const std::string_view section = section_text(part);
  auto path = section_path(section);
  if (!path) co_return Err(std::move(path).error());

  auto examined = co_await state->wire.examine(at->folder->name);
  if (!examined) co_return Err(std::move(examined).error());
  if (examined->first != at->uidvalidity) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));

  const std::string command = "UID FETCH " + std::to_string(at->uid) + " (UID BODY.PEEK[" + std::string(section) +
                              "]<" + std::to_string(offset) + "." + std::to_string(length) + ">)";
  auto reply = co_await state->wire.query_inner(command, wire::ReplyMode::Plain);
  if (!reply) co_return Err(std::move(reply).error());
  if (reply->data.empty() && reply->skipped != 0) co_return Err(unreadable_part());

  for (const wire::Data& data : reply->data) {
    if (data.kind != wire::Data::Kind::Fetch) continue;
    for (const wire::FetchItem& item : data.items) {
      const auto found = body_section(item);
      if (!found || !found->specifier.empty() || found->path != *path) continue;
      if (item.origin && *item.origin != offset) continue;
      const std::string_view bytes = item_bytes(item);
      if (bytes.size() > length) co_return Err(SourceError(SourceError::Protocol{}));
      co_return std::string(bytes);
    }
  }
  co_return Err(SourceError(SourceError::Gone{}));
}

}  // namespace source_imap
