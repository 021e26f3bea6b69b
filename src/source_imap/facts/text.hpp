#pragma once

// The probe's reading of server bytes: the text of a report value, IMAP
// quoted strings and literal announcements, completion and capability
// tests, sign-in challenges and LIST lines. Only as much of IMAP as the
// probe needs; nothing here fails. Pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace source_imap::facts {

// The outcome of one command of the probe's line client.
struct Resp {
  std::vector<std::string> lines;  // untagged items, raw, literals inline, no final line end
  std::string status;              // text of the tagged line after the tag and a space
  std::vector<std::string> continuations;  // texts of the continuation requests, in order
};

inline constexpr std::size_t kTextLimit = 2000;  // characters

// UTF-8 with each invalid sequence as U+FFFD, controls (C0, DEL, C1) as
// spaces, cut to the first 2,000 characters.
std::string text(std::string_view bytes);

// The content of the quoted string at the start of `bytes` and the bytes it
// took, closing quote included; none when no complete quoted string is there.
std::optional<std::pair<std::string, std::size_t>> quoted(std::string_view bytes);

// The byte count of a literal announced at the end of `line` ("{n}" or
// "{n+}", 1 to 9 digits).
std::optional<std::size_t> literal_len(std::string_view line);

// The status begins with OK in any letter case.
bool ok(const Resp& resp);

// Some capability equals `name`, ASCII letter case ignored.
bool has(const std::vector<std::string>& capabilities, std::string_view name);

// The first non-empty continuation text, decoded when it is canonical
// base64; none when there is none.
std::optional<std::string> challenge(const Resp& resp);

struct ListLine {
  std::string attributes;
  std::string delimiter;  // "NIL" for none
  std::string name;
  bool operator==(const ListLine&) const = default;
};

// One untagged LIST item; none when it is not one this reader understands.
std::optional<ListLine> list_line(std::string_view item);

// Standard base64 with "=" padding.
std::string base64(std::string_view bytes);
// The bytes of canonical standard base64 (padding required, nothing else
// allowed); none otherwise.
std::optional<std::string> unbase64(std::string_view text);

}  // namespace source_imap::facts
