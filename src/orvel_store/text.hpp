#pragma once

// Text for people: a message body, a preview or a display name made one short
// line of plain text (previews), and display names as people see them: the
// free text of a From, To or Cc name cleaned of quotes, repeated addresses and
// noise. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_store::text {

// ---- previews ----

// One line of at most `limit` characters (one more when a pending space and
// the next character land together at the limit): white space collapsed,
// common character references decoded, tags, web links, link targets and
// inline-image placeholders removed, invisible characters dropped. A text
// that is nothing but one web link gives its host name.
std::string preview(std::string_view text, std::size_t limit);

// The output of one scan. `text` never begins or ends with a space and never
// holds two in a row: a pending separator is written only in front of the
// next visible character.
struct Out {
  std::string text;
  std::uint64_t written = 0;  // characters, the spaces included
  char32_t last = 0xFFFFFFFF;  // the last character written; all ones before the first
  bool space = false;          // a separator is pending

  // One ordinary character: white space becomes the pending separator,
  // invisible and control characters are dropped, and a joiner stays only
  // after a visible character above ASCII.
  void push(char32_t c);
  // One character as it stands, after the pending separator.
  void literal(char32_t c);
};

// Appends the scanned form of `text` to `out` until the text ends or
// `out.written` reaches `limit`.
void scan(Out& out, std::string_view text, std::size_t limit);

// Whether `text` begins (ASCII case ignored) with "http://", "https://" or
// "www.".
bool web(std::string_view text);

// Whether a link may begin at byte `pos` of `text`: at its start, or after a
// character that is not alphanumeric, '-', '.', '@' or '_'.
bool word_start(std::string_view text, std::size_t pos);

// The length in bytes of the link `text` begins with: up to white space or a
// quote or angle bracket, without trailing punctuation or unbalanced closing
// brackets.
std::size_t url_end(std::string_view text);

// The host of a text that is nothing but one web link (trailing punctuation
// and brackets aside); none otherwise.
std::optional<std::string_view> only_url(std::string_view text);

// ---- display names ----

// The text on one line: white space runs made single spaces, none at either
// end, at most `limit` characters (a space counts as one).
std::string one_line(std::string_view text, std::size_t limit);

// The text trimmed, with surrounding quotation marks (straight or curly)
// removed, repeatedly; a trailing apostrophe stays.
std::string unquote(std::string_view text);

// The cleaned name, or none when no useful name remains (nothing
// alphanumeric, or only the address again).
std::optional<std::string> clean_name(std::string_view name,
                                      std::optional<std::string_view> address);

// Always a text to show: the cleaned name, else the trimmed address, else the
// name's preview, else "Unknown sender".
std::string best_name(std::string_view name, std::optional<std::string_view> address);

// Whether the name reads "person via service" with a one-word service.
bool relayed(std::string_view name);

}  // namespace orvel_store::text
