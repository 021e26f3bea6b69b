#pragma once

// The parts of a message as its BODYSTRUCTURE describes them: one record per
// leaf part, with its section number, type, file name, charset, content id,
// size and, for readable body text and inline images, a decoding recipe in
// its id ("1.2:text/html:quoted-printable:utf-8") that lets the part be
// fetched and decoded later from the id alone. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"
#include "orvel_source/records.hpp"
#include "source_imap/wire/response.hpp"

namespace source_imap::mime {

// The most records one walk appends, and the longest section number walked.
inline constexpr std::size_t kMostParts = 512;
inline constexpr std::size_t kLongestSection = 100;

// One Content-Type or Content-Disposition parameter: key and value bytes.
using Parameter = std::pair<std::string, std::string>;

// Walks `node` (one body structure as the response reader gives it) whose
// section number is `section` (empty for the top level), appending to
// `list`. Fails with Protocol on a type or subtype that is not a token;
// what was appended before stays.
orvel_core::Result<void, orvel_source::SourceError> parts(const wire::Value& node, std::string_view section,
                                                          std::vector<orvel_source::Part>& list);

// The parameter `name` decoded: RFC 2231 extended values and continuations
// with their charsets, else the plain value with its encoded words decoded.
std::optional<std::string> param(const std::vector<Parameter>& parameters, std::string_view name);

// `text` with its RFC 2047 encoded words decoded; unchanged when it has none.
std::string words(std::string_view text);

// Whether `text` is 1 to 80 bytes of ASCII letters, digits, "+", "-", "."
// and "_": what every field of a recipe must be.
bool token(std::string_view text) noexcept;

}  // namespace source_imap::mime
