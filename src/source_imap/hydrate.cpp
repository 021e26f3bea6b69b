// A part brought to the reader: read in ranges (a whole-section fetch when
// the server refuses partial ones), decoded as text or as a raster image,
// and handed to the sink in one write; a text part too large for the limit
// gives its decoded start.

#include <algorithm>
#include <array>
#include <cstddef>

#include "source_imap/imap.hpp"
#include "source_imap/mime/decode.hpp"
#include "source_imap/mime/image.hpp"
#include "source_imap/sections.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {

// The most content bytes a hydrate takes, whatever the caller allows.
constexpr uint64_t kHydrateCap = 8388608;
constexpr uint64_t kFirstChunk = 262144;
constexpr std::size_t kTextPrefix = 262144;
constexpr uint64_t kWholeSectionPrefix = 4096;

constexpr std::array<std::string_view, 6> kImageTypes = {"image/png",  "image/gif",  "image/bmp",
                                                         "image/jpeg", "image/webp", "image/avif"};

// Field 2 of a part id; none when it has no such field.
std::optional<std::string_view> part_media(std::string_view part) {
  const std::size_t colon = part.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  part.remove_prefix(colon + 1);
  return part.substr(0, part.find(':'));
}

std::span<const std::byte> hydrated_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

bool image_type(std::string_view media) noexcept {
  return std::find(kImageTypes.begin(), kImageTypes.end(), media) != kImageTypes.end();
}

}  // namespace

Pending<std::string> Imap::section_prefix(std::string_view entry, std::string_view part, uint64_t limit,
                                          bool prefix, uint64_t prefix_length) {
  auto state = co_await lock_state();
  auto at = co_await resolve(*this, *state, entry);
  if (!at) co_return Err(std::move(at).error());
  const std::string_view section = section_text(part);
  auto path = section_path(section);
  if (!path) co_return Err(std::move(path).error());
  if (part.find(':') == std::string_view::npos) co_return Err(SourceError(SourceError::Unsupported{}));

  auto examined = co_await state->wire.examine(at->folder->name);
  if (!examined) co_return Err(std::move(examined).error());
  if (examined->first != at->uidvalidity) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));

  const std::string partial = prefix ? "<0." + std::to_string(prefix_length) + ">" : std::string();
  const std::string uid = std::to_string(at->uid);
  const std::string command = "UID FETCH " + uid + " (UID BODY.PEEK[" + std::string(section) + "]" + partial + ")";
  auto reply = co_await state->wire.query_inner(command, wire::ReplyMode::Plain);
  if (!reply) {
    if (!std::holds_alternative<SourceError::Refused>(reply.error().v) || section != "1")
      co_return Err(std::move(reply).error());
    // A single-part message: its body is the text.
    const std::string retry = "UID FETCH " + uid + " (UID BODY.PEEK[TEXT]" + partial + ")";
    auto text = co_await state->wire.query_inner(retry, wire::ReplyMode::Plain);
    if (!text) co_return Err(std::move(text).error());
    for (const wire::Data& data : text->data) {
      if (data.kind != wire::Data::Kind::Fetch) continue;
      for (const wire::FetchItem& item : data.items) {
        const auto found = body_section(item);
        if (!found || !found->path.empty() || found->specifier != "TEXT" || item_nil(item)) continue;
        const std::string_view bytes = item_bytes(item);
        if (bytes.size() > limit) co_return Err(SourceError(SourceError::Limit{}));
        co_return std::string(bytes);
      }
    }
    co_return Err(SourceError(SourceError::Gone{}));
  }
  if (reply->data.empty() && reply->skipped != 0) co_return Err(unreadable_part());

  for (const wire::Data& data : reply->data) {
    if (data.kind != wire::Data::Kind::Fetch) continue;
    const auto uid_item = std::find_if(data.items.begin(), data.items.end(),
                                       [](const wire::FetchItem& item) { return item.name == "UID"; });
    if (uid_item == data.items.end() || uid_item->value.text != uid) continue;
    for (const wire::FetchItem& item : data.items) {
      const auto found = body_section(item);
      if (!found || !found->specifier.empty() || found->path != *path || item_nil(item)) continue;
      if (prefix ? item.origin != 0u : item.origin.has_value()) continue;
      const std::string_view bytes = item_bytes(item);
      if (bytes.size() > limit) co_return Err(SourceError(SourceError::Limit{}));
      co_return std::string(bytes);
    }
  }
  co_return Err(SourceError(SourceError::Gone{}));
}

Pending<os::PartWrite> Imap::hydrate_part(os::PartRequest request, os::PartSink& sink) {
  const uint64_t limit = std::min<uint64_t>(request.limit, kHydrateCap);
  std::string content;
  bool cut = false;
  auto first = co_await section_range(request.entry, request.part, 0, kFirstChunk);
  if (first) {
    content = std::move(*first);
    for (bool more = content.size() == kFirstChunk; more;) {
      auto next = co_await section_range(request.entry, request.part, content.size(), kRangeLength);
      if (!next) co_return Err(std::move(next).error());
      content += *next;
      if (content.size() > limit) {
        cut = true;
        break;
      }
      more = next->size() == kRangeLength;
    }
  } else if (std::holds_alternative<SourceError::Refused>(first.error().v)) {
    auto whole = co_await section_prefix(request.entry, request.part, limit, false, kWholeSectionPrefix);
    if (!whole) co_return Err(std::move(whole).error());
    content = std::move(*whole);
  } else {
    co_return Err(std::move(first).error());
  }

  const std::optional<std::string_view> media = part_media(request.part);
  std::string delivered;
  std::optional<std::string> text;
  if (cut) {
    if (!media || !media->starts_with("text/")) co_return Err(SourceError(SourceError::Limit{}));
    content.resize(std::min(content.size(), kTextPrefix));
    auto decoded = mime::prefix_text(request.part, content, true);
    if (!decoded) co_return Err(std::move(decoded).error());
    delivered = *decoded;
    text = std::move(*decoded);
  } else if (media && image_type(*media)) {
    auto decoded = mime::decode_image(request.part, content);
    if (!decoded) co_return Err(std::move(decoded).error());
    delivered = std::move(*decoded);
  } else {
    auto decoded = mime::decode(request.part, content);
    if (!decoded) co_return Err(std::move(decoded).error());
    delivered = std::move(decoded->first);
    text = std::move(decoded->second);
  }

  auto wrote = co_await sink.write(hydrated_bytes(delivered));
  if (!wrote) co_return Err(std::move(wrote).error());
  co_return os::PartWrite{std::move(text), delivered.size(), cut};
}

}  // namespace source_imap
