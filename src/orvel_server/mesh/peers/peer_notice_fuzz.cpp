// Fuzzes the readers of what another server sends on the peer link, the
// claim notice and the reason of a refusal, on any bytes. Never crash; what
// reads was UTF-8 and writes back to a body that reads as the same record.
// Inputs are cut at 64 KiB so one run stays short.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_server/mesh/peers/ask.hpp"
#include "orvel_server/mesh/peers/claims.hpp"
#include "orvel_text/utf8.hpp"

namespace {

namespace peers = orvel_server::mesh::peers;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "peer_notice_fuzz: %s\n", what);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) die(what);
}

constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));

  if (auto told = peers::read_told(in)) {
    require(orvel_text::valid_utf8(in), "a notice read from bytes that are no UTF-8");
    const std::string out = orvel_core::json::to_text(*told);
    auto back = peers::read_told(out);
    require(back && *back == *told, "a notice that does not read back as itself");
  }
  if (auto why = peers::refused::why(in)) {
    require(orvel_text::valid_utf8(in), "a reason read from bytes that are no UTF-8");
    const std::string out = orvel_core::json::to_text(*why);
    require(peers::refused::why(out) == why, "a reason that does not read back as itself");
  }
  return 0;
}
