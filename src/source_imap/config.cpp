#include "source_imap/config.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "orvel_text/ascii.hpp"

namespace source_imap {

bool loopback(std::string_view host) noexcept {
  if (orvel_text::ascii_iequals(host, "localhost")) return true;
  // inet_pton wants a terminated text; anything longer is no address.
  char text[INET6_ADDRSTRLEN + 1];
  if (host.empty() || host.size() >= sizeof text || host.find('\0') != std::string_view::npos) return false;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text, bytes) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, text, bytes) == 1) {
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes, kOne, sizeof kOne) == 0;
  }
  return false;
}

}  // namespace source_imap
