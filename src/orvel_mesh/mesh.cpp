#include "orvel_mesh/mesh.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace orvel_mesh {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Digest out{};
  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestInit_ex2(md.get(), EVP_sha256(), nullptr) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(md.get(), part.data(), part.size()) == 1;
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(md.get(), out.data(), &size) == 1 && size == out.size();
  // SHA-256 over memory fails only when the library itself is broken; every
  // id and check of the mesh rests on it, so going on would be worse.
  if (!ok) std::abort();
  return out;
}

std::string hex16(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t n = bytes.size() < 8 ? bytes.size() : 8;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 15];
  }
  return out;
}

bool is_hex16(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (kHexDigits.find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace orvel_mesh
