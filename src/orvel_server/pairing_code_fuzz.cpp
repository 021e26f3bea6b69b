// Fuzzes what a browser sends as a pairing code: the form check, and the
// lookups of a live set of codes. Never crash; only a well-formed text is
// ever known or redeemed, and only one that was issued.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel_server/pairing.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace pairing = orvel_server::pairing;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto now = pairing::Instant(std::chrono::hours(1));

  pairing::Pairing live;
  const auto issued = live.issue(now, {}, true);
  const bool formed = pairing::well_formed(in);
  require(!formed || in.size() == 22);
  const bool known = live.known(in, now);
  require(known == (in == issued.code));
  auto basis = live.redeem(in, now);
  require(basis.has_value() == known);
  if (basis) require(basis->setup == pairing::setup_mark(issued.code));
  require(pairing::setup_mark(in).size() == 64);
  for (const auto& link : pairing::urls(1, in, {}, "code")) require(link.ends_with("/auth/connect/code"));
  return 0;
}
