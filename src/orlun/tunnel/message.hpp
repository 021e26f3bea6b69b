#pragma once

// One WebSocket message on its way to the bridge: a control message as
// text, or a data frame as binary. What the session's control and data
// queues carry to the bridge writer.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orlun/protocol/bridge.hpp"

namespace orlun::tunnel {

struct Message {
  enum class Kind : std::uint8_t { Text, Binary };
  Kind kind = Kind::Binary;
  std::vector<std::uint8_t> bytes;  // Text: the UTF-8 of the JSON
  bool operator==(const Message&) const = default;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// A control message as its compact JSON text message.
Message control(const protocol::bridge::ClientMessage& message);

// A data frame of connection `conn` as a binary message: the 4-byte
// connection number, then `payload`.
Message data(std::uint32_t conn, std::span<const std::uint8_t> payload);

}  // namespace orlun::tunnel
