// Fuzzes the reading of what the tunnel service sends on the bridge: the
// input as a control message's text and as a data frame. Never crash; a
// decision is the same every time, and a data frame read is the frame built
// again from its parts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "orlun/protocol/bridge.hpp"

namespace {

using orlun::protocol::bridge::ServerMessage;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = ServerMessage::decode(text);
  auto again = ServerMessage::decode(text);
  require(first.has_value() == again.has_value());
  if (first) {
    require(*first == *again);
  } else {
    require(first.error() == again.error());
    require(first.error().text().starts_with("invalid control message: "));
  }

  const std::span<const std::uint8_t> frame(data, size);
  auto read = orlun::protocol::bridge::read_data_frame(frame);
  require(read.has_value() == (size >= 4));
  if (read) {
    const auto built = orlun::protocol::bridge::data_frame(read->conn, read->payload);
    require(built.size() == size && std::equal(built.begin(), built.end(), data));
  }
  return 0;
}
