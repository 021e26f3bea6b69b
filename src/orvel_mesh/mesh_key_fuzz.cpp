// Fuzzes the readers of key texts and unpadded URL-safe base64 that devices
// send. Never crash; whatever reads writes back to the very same text (one
// text per byte string); a key read is 65 bytes starting with 4; and a
// signature check on what was read never crashes either.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/list.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace identity = orvel_mesh::identity;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto bytes = identity::from_base64url(in)) {
    require(identity::base64url(std::span<const std::uint8_t>(*bytes)) == in);
  }
  if (auto key = identity::PublicKey::parse(in)) {
    require(key->bytes[0] == 4);
    require(key->text() == in);
    require(orvel_mesh::list::device_id(*key).size() == 16);
    (void)identity::verify(*key, in, std::span(data, size));
  }
  return 0;
}
