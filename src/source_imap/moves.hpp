#pragma once

// Finding out where a message went when a move's answer was lost. Before the
// move the caller takes a witness: the destination's UIDVALIDITY and UIDNEXT
// and the message's identity (size, internal date, Message-ID). Afterwards
// the witness tells which new arrival in the destination is the message.
//
//   witness   <UIDVALIDITY>:<UIDNEXT>:<identity, empty when the message has none>
//   identity  <RFC822.SIZE>:<INTERNALDATE in seconds>:<Message-ID in unpadded URL-safe base64>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "source_imap/imap.hpp"

namespace source_imap::moves {

// The longest Message-ID an identity carries.
inline constexpr std::size_t kMaxMessageId = 1024;
// The most arrivals a recovery looks at.
inline constexpr std::size_t kMaxCandidates = 2048;

// The UID and identity of one FETCH response; none when it lacks the UID,
// the size, the internal date or a usable Message-ID.
std::optional<std::pair<uint32_t, std::string>> identity(std::span<const wire::FetchItem> items);

// (UID, identity) of every FETCH response to UID FETCH of `uids` (a UID
// set text), in the server's order; responses without an identity are left
// out. The caller holds the session lock.
using Evidence = std::vector<std::pair<uint32_t, std::string>>;
boost::asio::awaitable<SourceResult<Evidence>> evidence(wire::Wire& wire, std::string_view uids);

struct Witness {
  uint32_t uidvalidity = 0;
  uint32_t uidnext = 0;
  std::string identity;
  bool operator==(const Witness&) const = default;
};
// None when the text is not a witness.
std::optional<Witness> read_witness(std::string_view text);

// The Message-ID an identity carries, when it can be searched for between
// double quotes: printable ASCII without '"' or '\'.
std::optional<std::string> searchable_message_id(std::string_view identity);

}  // namespace source_imap::moves
