// Fuzzes the readers of key texts, unpadded URL-safe base64, key documents
// and key files. Never crash; whatever reads writes back to the very same
// text (one text per byte string); a key read is 65 bytes starting with 4; a
// signature check on what was read never crashes either; and an identity
// read from a key file or a document signs what its key verifies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/key_file.hpp"
#include "orvel_mesh/list.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The binding the key file seeds were sealed with.
constexpr std::string_view kMachine = "fuzz-machine-0001";

void signs(const orvel_mesh::identity::Identity& me) {
  namespace identity = orvel_mesh::identity;
  require(me.id() == identity::server_id(me.public_key()));
  const auto sig = me.sign("fuzz");
  require(identity::verify(me.public_key(), "fuzz", sig));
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
  if (auto key = orvel_core::json::from_text<identity::PublicKey>(in)) {
    require(identity::PublicKey::parse(key->text()) == *key);
  }
  if (auto me = orvel_mesh::open_key(in, kMachine)) {
    signs(*me);
    require(orvel_mesh::open_key(in, "another machine").error() == orvel_mesh::Error::OtherMachine);
  }
  if (auto me = identity::Identity::from_pkcs8(in)) {
    signs(*me);
    auto sealed = orvel_mesh::seal_key(in, kMachine);
    require(sealed.has_value());
    auto back = orvel_mesh::open_key(sealed->expose(), kMachine);
    require(back.has_value() && back->public_key() == me->public_key());
  }
  return 0;
}
