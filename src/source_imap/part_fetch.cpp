// One part of a stored message, streamed to the caller's sink in 4 MiB
// ranges with its transfer encoding undone: base64 and the identity
// encodings as the bytes arrive, any other encoding once the part is whole.
// A bare section learns its encoding from the part's MIME header, and an
// attached message gets its own header in front of its content.

#include <algorithm>
#include <cstddef>
#include <limits>

#include "orvel_source/headers.hpp"
#include "orvel_text/ascii.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/mime/decode.hpp"
#include "source_imap/sections.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {

constexpr std::size_t kMaxBareSection = 100;
constexpr uint64_t kBudgetSlack = 1048576;
// How much of the first range is compared with an attached message's header.
constexpr std::size_t kHeaderWindow = 256;

bool bare_section(std::string_view section) {
  return !section.empty() && section.size() <= kMaxBareSection &&
         std::all_of(section.begin(), section.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string lower_trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  std::string out(text);
  for (char& c : out) c = orvel_text::ascii_lower(c);
  return out;
}

bool token_encoding(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The third field of a part id, lower-cased; "7bit" when there is none.
std::string encoding_field(std::string_view part) {
  for (int skip = 0; skip < 2; ++skip) {
    const std::size_t colon = part.find(':');
    if (colon == std::string_view::npos) return "7bit";
    part.remove_prefix(colon + 1);
  }
  std::string out(part.substr(0, part.find(':')));
  for (char& c : out) c = orvel_text::ascii_lower(c);
  return out;
}

// Four thirds of the limit plus the slack, without overflow.
uint64_t encoded_budget(uint64_t limit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t four = limit > kMax / 4 ? kMax : limit * 4;
  const uint64_t third = four / 3;
  return third > kMax - kBudgetSlack ? kMax : third + kBudgetSlack;
}

// The header ends in an empty line.
void end_with_empty_line(std::string& header) {
  if (header.empty() || header.ends_with("\r\n\r\n")) return;
  if (header.size() >= 2 && header.ends_with("\r\n")) {
    header += "\r\n";
    return;
  }
  header += "\r\n\r\n";
}

std::span<const std::byte> fetched_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

enum class Path : uint8_t { Pass, Base64, Held };

// The answer to a FETCH of the `item` (MIME or HEADER) of a bare section
// of `entry`, read in the entry's folder. Runs with the session lock held.
Pending<wire::Reply> section_item(const Imap& imap, State& state, std::string_view entry, std::string_view section,
                                  std::string_view item) {
  auto at = co_await Imap::resolve(imap, state, entry);
  if (!at) co_return Err(std::move(at).error());
  if (!bare_section(section)) co_return Err(SourceError(SourceError::Unsupported{}));
  auto examined = co_await state.wire.examine(at->folder->name);
  if (!examined) co_return Err(std::move(examined).error());
  if (examined->first != at->uidvalidity) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));

  const std::string command = "UID FETCH " + std::to_string(at->uid) + " (UID BODY.PEEK[" + std::string(section) +
                              "." + std::string(item) + "])";
  co_return co_await state.wire.query_inner(command, wire::ReplyMode::Plain);
}

}  // namespace

Pending<PartHeader> Imap::part_header(std::string_view entry, std::string_view section) {
  auto state = co_await lock_state();
  auto reply = co_await section_item(*this, *state, entry, section, "MIME");
  if (!reply) co_return Err(std::move(reply).error());

  PartHeader header{"7bit", false};
  for (const wire::Data& data : reply->data) {
    if (data.kind != wire::Data::Kind::Fetch) continue;
    for (const wire::FetchItem& item : data.items) {
      const auto found = body_section(item);
      if (!found || found->specifier != "MIME" || item_nil(item)) continue;
      bool encoding_seen = false;
      for (const auto& [name, value] : os::header_fields(item_bytes(item))) {
        if (!encoding_seen && orvel_text::ascii_iequals(name, "Content-Transfer-Encoding")) {
          header.encoding = lower_trimmed(value);
          encoding_seen = true;
        }
        if (orvel_text::ascii_iequals(name, "Content-Type") &&
            lower_trimmed(value).starts_with("message/rfc822"))
          header.attached = true;
      }
      co_return header;
    }
  }
  co_return header;
}

Pending<std::string> Imap::attached_header(std::string_view entry, std::string_view section) {
  auto state = co_await lock_state();
  auto reply = co_await section_item(*this, *state, entry, section, "HEADER");
  if (!reply) co_return Err(std::move(reply).error());

  for (const wire::Data& data : reply->data) {
    if (data.kind != wire::Data::Kind::Fetch) continue;
    for (const wire::FetchItem& item : data.items) {
      const auto found = body_section(item);
      if (!found || found->path.empty() || found->specifier != "HEADER" || item_nil(item)) continue;
      std::string header(item_bytes(item));
      end_with_empty_line(header);
      co_return header;
    }
  }
  co_return std::string();
}

Pending<os::PartWrite> Imap::part_fetch(os::PartRequest request, os::PartSink& sink) {
  std::string part = std::move(request.part);
  std::string attached;
  if (part.find(':') == std::string::npos) {
    auto header = co_await part_header(request.entry, part);
    if (!header) co_return Err(std::move(header).error());
    const std::string encoding = token_encoding(header->encoding) ? header->encoding : "7bit";
    if (header->attached) {
      auto got = co_await attached_header(request.entry, part);
      if (!got) co_return Err(std::move(got).error());
      attached = std::move(*got);
    }
    part += ":application/octet-stream:" + encoding + ":unknown";
  }

  const std::string encoding = encoding_field(part);
  const Path path = encoding.empty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary"
                        ? Path::Pass
                    : encoding == "base64" ? Path::Base64
                                           : Path::Held;
  const uint64_t budget = encoded_budget(request.limit);
  uint64_t read = 0;
  uint64_t delivered = 0;
  mime::Base64Stream base64;
  std::string held;

  // Counts `bytes` against the limit, then hands them to the sink.
  auto deliver = [&](std::string_view bytes) -> Pending<void> {
    if (bytes.size() > request.limit - std::min(request.limit, delivered))
      co_return Err(SourceError(SourceError::Limit{}));
    delivered += bytes.size();
    if (bytes.empty()) co_return orvel_core::Result<void, SourceError>();
    co_return co_await sink.write(fetched_bytes(bytes));
  };

  for (bool first = true;; first = false) {
    auto range = co_await section_range(request.entry, part, read, kRangeLength);
    if (!range) co_return Err(std::move(range).error());
    if (first && !attached.empty()) {
      const std::size_t n = std::min({kHeaderWindow, attached.size(), range->size()});
      const bool sent_already = !range->empty() && range->compare(0, n, attached, 0, n) == 0;
      if (!sent_already && attached.size() <= request.limit) {
        auto wrote = co_await deliver(attached);
        if (!wrote) co_return Err(std::move(wrote).error());
      }
      attached.clear();
    }
    read += range->size();
    if (read > budget) co_return Err(SourceError(SourceError::Limit{}));
    switch (path) {
      case Path::Pass: {
        auto wrote = co_await deliver(*range);
        if (!wrote) co_return Err(std::move(wrote).error());
        break;
      }
      case Path::Base64: {
        auto decoded = base64.push(*range);
        if (!decoded) co_return Err(std::move(decoded).error());
        auto wrote = co_await deliver(*decoded);
        if (!wrote) co_return Err(std::move(wrote).error());
        break;
      }
      case Path::Held:
        held += *range;
        break;
    }
    if (range->size() < kRangeLength) break;
  }

  std::string last;
  if (path == Path::Base64) {
    auto decoded = base64.finish();
    if (!decoded) co_return Err(std::move(decoded).error());
    last = std::move(*decoded);
  } else if (path == Path::Held && !held.empty()) {
    auto decoded = mime::decode_transfer(part, held);
    if (!decoded) co_return Err(std::move(decoded).error());
    last = std::move(*decoded);
  }
  auto wrote = co_await deliver(last);
  if (!wrote) co_return Err(std::move(wrote).error());
  co_return os::PartWrite{std::nullopt, delivered, false};
}

}  // namespace source_imap
