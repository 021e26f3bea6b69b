// Fuzzes the readers of the stored tunnel records, "pending.json" and
// "tunnel.json". Never crash; a record read is written in the files' form
// and reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orlun/storage.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace storage = orlun::storage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto pending = storage::read_pending_file(text)) {
    const std::string written = storage::to_json(*pending);
    require(written.ends_with("\n}\n"));
    auto again = storage::read_pending_file(written);
    require(again && *again == *pending);
  }
  if (auto tunnel = storage::read_tunnel_file(text)) {
    const std::string written = storage::to_json(*tunnel);
    require(written.ends_with("\n}\n"));
    auto again = storage::read_tunnel_file(written);
    require(again && *again == *tunnel);
  }
  return 0;
}
