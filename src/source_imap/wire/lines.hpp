#pragma once

// Lenient parsers of the raw responses the decoder refused: ESEARCH answers,
// inventory FETCH lines read item by item, and FETCH lines with Gmail's
// extension items. Each gives an owned value or nothing and never fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "source_imap/wire/response.hpp"

namespace source_imap::wire {

// One message of a Gmail extension fetch.
struct GmailMessage {
  uint32_t uid = 0;
  uint64_t msgid = 0;
  uint64_t thrid = 0;
  std::vector<std::string> labels;  // server order, unescaped
  bool unread = false;
  bool flagged = false;
  bool operator==(const GmailMessage&) const = default;
};

// The ESEARCH answer of a search by Message-ID: at most the first 3 UIDs.
std::optional<Data> esearch_uids(std::string_view raw);
// The ESEARCH answer of an inventory search: every UID, sorted, at most 100000.
std::optional<Data> inventory_esearch(std::string_view raw);

// A FETCH line read item by item; a bad item costs only itself and names
// its kind in the problem word (a static text).
struct InventoryFetch {
  std::optional<Data> data;
  std::optional<std::string_view> problem;
};
InventoryFetch inventory_fetch(std::string_view raw);
// The FETCH of one item: `raw`'s first `prefix` bytes (through the "("),
// the item, and ")" CRLF.
std::optional<Data> decode_item(std::string_view raw, std::size_t prefix, std::string_view item);

// The answer to UID FETCH ... (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS).
std::optional<GmailMessage> gmail_fetch(std::string_view raw);

}  // namespace source_imap::wire
