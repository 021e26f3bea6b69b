// Fuzzes the VANISHED line parser: never crash, and every response it reads
// has at least one range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "source_imap/wire/vanished.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto v = source_imap::wire::vanished_line(raw)) {
    if (v->ranges.empty()) std::abort();
  }
  return 0;
}
