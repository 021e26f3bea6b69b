// Fuzzes the text of a "remote-route" file: a label is taken only as the
// whole text, sixteen lower-case letters and digits; anything else is not
// a label. Never crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel_server/tunnel/remote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto label = orvel_server::tunnel::kept_label(in);
  if (!label) return 0;
  if (*label != in || label->size() != 16) std::abort();
  for (char c : *label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
  return 0;
}
