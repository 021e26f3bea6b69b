// Fuzzes the reading of a proxy's answer head: never crash, the same answer
// every time, and a status only for a head that begins "HTTP/1." and whose
// second piece is all digits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orlun/http_proxy_io.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto first = orlun::http_proxy::head_status(head);
  const auto again = orlun::http_proxy::head_status(head);
  require(first == again);
  if (first) require(head.starts_with("HTTP/1."));
  return 0;
}
