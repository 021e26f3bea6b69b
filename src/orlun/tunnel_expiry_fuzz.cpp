// Fuzzes the reader of certificate expiry texts. Never crash; an instant
// read lies in range and, written back in the canonical form, reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "orlun/client.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace client = orlun::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto at = client::read_expiry(text);
  require(client::expired(text, std::chrono::system_clock::from_time_t(0)) == !at);
  if (!at) return 0;
  require(at->seconds >= 0 && at->nanos < 1'000'000'000u);
  const std::time_t secs = static_cast<std::time_t>(at->seconds);
  std::tm tm{};
  require(::gmtime_r(&secs, &tm) != nullptr);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(at->nanos));
  const auto again = client::read_expiry(buf);
  require(again && *again == *at);
  return 0;
}
