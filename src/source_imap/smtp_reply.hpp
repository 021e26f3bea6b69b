#pragma once

// Reading SMTP replies: whole multi-line replies from received bytes, and
// the size limit an EHLO reply announces. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"

namespace source_imap::smtp {

// How the SMTP client failed.
struct ClientError {
  enum class Kind : uint8_t {
    Transient,   // a 4xx reply
    Permanent,   // a 5xx reply
    Unreadable,  // a reply that is no SMTP reply
    Client,      // the client would not go on (no STARTTLS offered, no common mechanism)
    Connection,  // the connection was never opened
    Network,     // an open connection broke
    Tls,
    Shutdown,  // the server closed the connection
  };
  Kind kind = Kind::Network;
  std::optional<std::uint16_t> code;  // the reply code of a refusal
  std::string text;          // the reply's lines joined by spaces, or the client's own words
  bool certificate = false;  // the server showed no certificate, or one that was refused
};

// A reply: its code and the text of each line (without code and separator).
struct Reply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;
};

inline constexpr std::size_t kReplyLineLimit = 4096;  // bytes of one line
inline constexpr std::size_t kReplyLines = 256;

// The reply at the front of `in`, and in `used` the bytes it took; nothing
// while its last line has not fully arrived. Unreadable for a line that is
// no reply line, too long, or of another code than the first, or for too
// many lines.
std::optional<orvel_core::Result<Reply, ClientError>> take_reply(std::string_view in,
                                                                 std::size_t& used);

// The first positive size an EHLO reply's SIZE line announces; nothing
// when none does (no SIZE, no number, 0, an unreadable number).
std::optional<std::uint64_t> size_in(const Reply& ehlo);

}  // namespace source_imap::smtp
