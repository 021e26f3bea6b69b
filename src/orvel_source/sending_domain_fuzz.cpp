// Fuzzes the sending-domain summary with raw messages as a provider exports
// them (the first line of the input is the From address): never crash, and
// always answer the four fields in their order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_source/sending_domain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto line = in.find('\n');
  const std::string_view from = line == std::string_view::npos ? std::string_view() : in.substr(0, line);
  const std::string_view raw = line == std::string_view::npos ? in : in.substr(line + 1);
  const std::string out = orvel_source::sending_domain_facts(raw, from);
  const auto r = out.find(" sender="), d = out.find(" dkim="), v = out.find(" via=");
  if (!out.starts_with("return_path=") || r == std::string::npos || d == std::string::npos || v == std::string::npos ||
      !(r < d && d < v))
    std::abort();
  return 0;
}
