// Fuzzes the reading of a peer's DER certificate for its key. Never crash;
// a key read is an uncompressed point, found inside the input; and a byte
// after the certificate is never one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "orvel_mesh/identity.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace identity = orvel_mesh::identity;
  const std::span<const std::uint8_t> in(data, size);
  if (auto key = identity::certificate_key(in)) {
    require(key->bytes[0] == 4);
    require(std::search(in.begin(), in.end(), key->bytes.begin(), key->bytes.end()) != in.end());
    std::vector<std::uint8_t> longer(in.begin(), in.end());
    longer.push_back(0);
    require(!identity::certificate_key(longer));
    (void)identity::verify(*key, "fuzz", in);
  }
  return 0;
}
