#include "orvel_mesh/identity.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "orvel_core/base64url.hpp"

namespace orvel_mesh::identity {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Shared with the devices that sign it: changing it unpairs every device.
constexpr std::string_view kProofTag = "orvel-pair-proof-v01";
static_assert(kProofTag.size() == 20);

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The OpenSSL key of a point; none when the point is not on the curve.
std::unique_ptr<EVP_PKEY, KeyFree> openssl_key(const PublicKey& key) {
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  std::array<std::uint8_t, 65> point = key.bytes;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  std::unique_ptr<EVP_PKEY, KeyFree> out(made);
  // fromdata takes the point as given; the check refuses one off the curve.
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, out.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return out;
}

}  // namespace

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  return base64url(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> from_base64url(std::string_view text) {
  auto bytes = orvel_core::from_base64url(text, false);
  if (!bytes) return std::nullopt;
  std::vector<std::uint8_t> out(bytes->size());
  for (std::size_t i = 0; i < bytes->size(); ++i) out[i] = std::to_integer<std::uint8_t>((*bytes)[i]);
  return out;
}

std::optional<PublicKey> PublicKey::parse(std::string_view text) {
  // 65 bytes are 87 letters; anything longer is refused before decoding.
  if (text.size() != 87) return std::nullopt;
  auto bytes = from_base64url(text);
  if (!bytes || bytes->size() != 65 || (*bytes)[0] != 4) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

std::string PublicKey::text() const { return base64url(std::span<const std::uint8_t>(bytes)); }

std::string pairing_proof(std::string_view server_id, std::string_view code, std::string_view host) {
  std::string out;
  out.reserve(kProofTag.size() + server_id.size() + code.size() + host.size() + 3);
  out.append(kProofTag).append("\n").append(server_id).append("\n").append(code).append("\n").append(host);
  return out;
}

bool verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature) {
  auto pkey = openssl_key(key);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey.get(), nullptr) != 1)
    return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace orvel_mesh::identity
