#pragma once

// IMAP server responses as the codec decodes them, and the decoder itself.
// The decoder is strict: what it refuses, the repairs and lenient line
// parsers of the command exchange get to look at.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace source_imap::wire {

enum class StatusKind : uint8_t { Ok, No, Bad, Bye, Preauth };

// A response code: the bytes inside the brackets of a status line. `known`
// says the codec recognises its kind; only unrecognised codes carry words a
// server means as free text.
struct Code {
  std::string name;  // the first word, upper case
  std::string text;  // everything between the brackets
  bool known = false;

  // The number after the name, for codes like UIDVALIDITY or UIDNEXT.
  std::optional<uint64_t> number() const;
  bool operator==(const Code&) const = default;
};

struct Status {
  std::optional<std::string> tag;  // none: untagged
  StatusKind kind = StatusKind::Ok;
  std::optional<Code> code;
  std::string text;
  bool operator==(const Status&) const = default;
};

// One value of a response: NIL, an atom, a number, a string (quoted or
// literal, bytes as sent) or a parenthesized list.
struct Value {
  enum class Kind : uint8_t { Nil, Atom, Number, String, List };
  Kind kind = Kind::Nil;
  std::string text;
  std::vector<Value> items;
  bool operator==(const Value&) const = default;
};

// One item of a FETCH response. `name` is upper case and keeps a body
// section with it ("BODY[HEADER]"); `origin` is the <n> of a partial body.
struct FetchItem {
  std::string name;
  std::optional<uint32_t> origin;
  Value value;
  bool operator==(const FetchItem&) const = default;
};

// Untagged data.
struct Data {
  enum class Kind : uint8_t { Capability, List, Lsub, Status, Search, Flags, Exists, Recent, Expunge, Fetch, Enabled };
  Kind kind = Kind::Capability;
  uint32_t number = 0;             // EXISTS, RECENT, EXPUNGE count; FETCH sequence number
  std::vector<uint32_t> uids;      // SEARCH
  std::optional<uint64_t> modseq;  // SEARCH
  std::vector<Value> values;       // CAPABILITY, ENABLED, FLAGS, LIST (attributes, delimiter, name), STATUS (mailbox, list)
  std::vector<FetchItem> items;    // FETCH
  bool operator==(const Data&) const = default;
};

// A continuation request ("+ ...").
struct Continue {
  std::string text;
  bool operator==(const Continue&) const = default;
};

using Response = std::variant<Status, Data, Continue>;

// The bytes one whole response takes at the start of `bytes` (its line, its
// literals and their following lines), or none while it is not all there.
// `announced` gets the length the response will have at least, which can be
// far more than what has arrived once a literal's length is read.
// `scan`, when given, keeps where an incomplete response was left, so that
// bytes arriving in small pieces are not searched again and again; it
// belongs to one growing buffer and starts zeroed.
struct FrameScan {
  std::size_t line = 0;      // start of the line that was incomplete
  std::size_t searched = 0;  // bytes of that line searched for its end
};
std::optional<std::size_t> frame(std::string_view bytes, uint64_t& announced, FrameScan* scan = nullptr) noexcept;

// Decodes the first response of `bytes`. `used` is how many bytes it took;
// none when the bytes hold no complete response or one that is malformed.
std::optional<Response> decode(std::string_view bytes, std::size_t& used);

// Decodes `bytes` as exactly one response with nothing left over.
std::optional<Response> decode_whole(std::string_view bytes);

}  // namespace source_imap::wire
