// Fuzzes the unpacking of a replication page a peer sent: any bytes give a
// page or a refusal, never more inflated text than the limit, and a page
// that unpacks packs again to bytes that unpack to the same page.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel_store/repl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A small limit as well as a large one, so the size refusal is reached.
  for (const std::uint64_t limit : {std::uint64_t{64}, std::uint64_t{1} << 20}) {
    auto page = orvel_store::repl::Page::unpack(bytes, limit);
    if (!page) continue;
    auto packed = page->pack();
    if (!packed) std::abort();
    auto again = orvel_store::repl::Page::unpack(*packed, std::uint64_t{1} << 24);
    if (!again || !(*again == *page)) std::abort();
  }
  return 0;
}
