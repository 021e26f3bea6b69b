#include "orlun/tunnel/message.hpp"

namespace orlun::tunnel {

Message control(const protocol::bridge::ClientMessage& message) {
  const std::string text = message.encode();
  return Message{Message::Kind::Text, std::vector<std::uint8_t>(text.begin(), text.end())};
}

Message data(std::uint32_t conn, std::span<const std::uint8_t> payload) {
  return Message{Message::Kind::Binary, protocol::bridge::data_frame(conn, payload)};
}

}  // namespace orlun::tunnel
