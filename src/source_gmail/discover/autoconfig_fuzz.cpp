// Fuzzes the autoconfiguration document reader: never crash; whatever it
// gives has an incoming server, hosts without space, "%" or "/" in lower
// case, and a display name of at most 80 characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel_text/utf8.hpp"
#include "source_gmail/discover/autoconfig.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_host(std::string_view host) {
  require(!host.empty());
  require(host.find_first_of(" %/") == std::string_view::npos);
  for (char c : host) require(!(c >= 'A' && c <= 'Z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto got = source_gmail::discover::parse_autoconfig(doc);
  if (!got) return 0;
  require(!got->imap.empty());
  for (const auto& s : got->imap) check_host(s.host);
  for (const auto& s : got->smtp) check_host(s.host);
  if (got->display_name) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < got->display_name->size(); i += orvel_text::decode(*got->display_name, i).len) ++chars;
    require(chars <= 80);
  }
  return 0;
}
