#pragma once

// Repairs of server responses the strict decoder refused, and the two
// scanners the line parsers stand on. Each takes the raw response (its line,
// literals inline, through the final CRLF) and gives an owned value or
// nothing; none keeps state or fails otherwise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "source_imap/wire/decimal.hpp"
#include "source_imap/wire/response.hpp"

namespace source_imap::wire {

struct Scan {
  bool complete = false;
  std::size_t end = 0;
};

// End of the quoted string or literal that starts at `position`.
Scan string_end(std::string_view bytes, std::size_t length, std::size_t position) noexcept;
// End of one value at nesting depth 0: an atom, string, literal or list.
Scan value_end(std::string_view bytes, std::size_t length) noexcept;

// A status line without its text, completed with " ...".
std::optional<Status> repair_status(std::string_view raw);
// A FETCH whose partial body origin runs straight into its literal ("<0>{5}").
std::optional<Data> partial_literal(std::string_view raw, std::size_t limit);
// Quoted strings holding control or 8-bit bytes rewritten as literals; none
// when nothing needed rewriting.
std::optional<std::string> requote(std::string_view raw);
std::optional<Data> repaired(std::string_view raw);
// A SEARCH line read word by word.
std::optional<Data> repaired_search(std::string_view raw);

// Helpers shared with the line parsers (and read_decimal of decimal.hpp).
bool ascii_space(char c) noexcept;
// The runs of `s` between those white-space bytes.
std::vector<std::string_view> words_of(std::string_view s);
bool starts_with_nocase(std::string_view s, std::string_view prefix) noexcept;

}  // namespace source_imap::wire
