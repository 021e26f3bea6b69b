#pragma once

// Facts every provider derives from a message's header section the same way:
// its fields and the addresses it was delivered to (whether a failed read
// makes a message unreadable is in unreadable.hpp). Pure functions; any
// thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_source {

// One header field: the name as written and the unfolded, trimmed value
// (encoded words left as they are).
using HeaderField = std::pair<std::string, std::string>;
// Fields in the order they stand in the message; names may repeat.
using HeaderFields = std::vector<HeaderField>;

// The fields of a raw header section. Bytes that are not UTF-8 become U+FFFD;
// the section ends at the first empty line (what follows, the body, is
// ignored) or at the end. Lines may end in LF or CRLF. Never fails; linear in
// the bytes read.
HeaderFields header_fields(std::string_view raw);

inline constexpr std::size_t kDeliveryLimit = 100;
inline constexpr std::size_t kAddressMaxBytes = 254;

// Where a message was delivered.
struct DeliveryHeaders {
  // Recipient addresses in delivery order, ASCII lower-cased, each once.
  std::vector<std::string> addresses;
  // The Delivered-To values in message order, unchanged.
  std::vector<std::string> delivered_to;

  bool operator==(const DeliveryHeaders&) const = default;
};
ORVEL_RECORD(DeliveryHeaders, addresses, delivered_to)

// The delivery addresses from Delivered-To (lowest field first), then
// X-Forwarded-For, X-Forwarded-To, X-Original-To and Bcc, and the raw
// Delivered-To values; each list holds at most 100 entries. Never fails.
DeliveryHeaders delivery_order(const HeaderFields& fields);

}  // namespace orvel_source
