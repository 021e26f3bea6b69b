#pragma once

// Reading the sections of stored messages: the section named by a part id,
// and the BODY items of FETCH answers taken apart to find the one asked for.
// Pure functions; the reads themselves are members of Imap.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"
#include "source_imap/wire/response.hpp"

namespace source_imap {

// The most bytes one range of a part or a message asks for.
inline constexpr uint64_t kRangeLength = 4194304;
// The deepest section path a read accepts.
inline constexpr std::size_t kMaxSectionDepth = 32;

// The part id up to its first ":", or all of it when it holds none.
std::string_view section_text(std::string_view part) noexcept;

// The numbers of a section text: Protocol when a piece is empty, not a
// decimal number (one optional "+"), zero or above 32 bits; Unsupported for
// more than 32 numbers.
orvel_core::Result<std::vector<uint32_t>, orvel_source::SourceError> section_path(std::string_view text);

// The section of a BODY[...] item: the part numbers, then what follows them
// upper-cased ("", "MIME", "HEADER", "TEXT", "HEADER.FIELDS (...)").
struct BodySection {
  std::vector<uint32_t> path;
  std::string specifier;
  bool operator==(const BodySection&) const = default;
};
// None for an item that is not a BODY[...] item.
std::optional<BodySection> body_section(const wire::FetchItem& item);

// The data of an item: empty for NIL.
std::string_view item_bytes(const wire::FetchItem& item) noexcept;
bool item_nil(const wire::FetchItem& item) noexcept;

// The failure of a part whose answer could not be read at all.
orvel_source::SourceError unreadable_part();

}  // namespace source_imap
