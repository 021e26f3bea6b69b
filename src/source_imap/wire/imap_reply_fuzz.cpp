// Fuzzes the response reader with server bytes cut into chunks: never crash,
// never hold or hand back more than the response limit, and stop for good
// after a response too long.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "source_imap/wire/client.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap::wire;
  if (size == 0) return 0;
  constexpr std::size_t kLimit = 4096;
  // The first byte picks the chunk size and whether a greeting comes first.
  const std::size_t chunk = 1 + (data[0] & 0x3f);
  Client client(kLimit, (data[0] & 0x40) != 0);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool too_long = false;
  for (int steps = 0; steps < 100000; ++steps) {
    Step step = client.next();
    if (std::holds_alternative<NeedInput>(step)) {
      if (input.empty()) break;
      const std::size_t n = std::min(chunk, input.size());
      client.enqueue_input(input.substr(0, n));
      input.remove_prefix(n);
      continue;
    }
    if (auto* e = std::get_if<ClientError>(&step)) {
      require(!too_long || e->kind == ClientError::Kind::Other);
      require(e->discarded.size() <= kLimit);
      if (e->kind == ClientError::Kind::TooLong) too_long = true;
      if (e->kind != ClientError::Kind::Malformed) break;
      continue;
    }
    require(!too_long);
    if (auto* ev = std::get_if<Event>(&step)) {
      if (auto* d = std::get_if<DataReceived>(ev)) {
        for (const FetchItem& item : d->data.items) require(item.value.text.size() <= kLimit);
      }
    }
  }
  return 0;
}
