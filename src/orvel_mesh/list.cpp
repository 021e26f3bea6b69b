#include "orvel_mesh/list.hpp"

#include <openssl/evp.h>

namespace orvel_mesh::list {

std::string device_id(const identity::PublicKey& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(key.bytes.data(), key.bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 8)
    return {};
  constexpr std::string_view hex = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace orvel_mesh::list
