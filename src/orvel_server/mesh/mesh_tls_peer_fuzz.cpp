// Fuzzes the check of the certificates a peer sends in a TLS handshake. The
// first byte says how many certificates follow (one to three); each but the
// last has a two-byte length before it, the last takes the rest. Never crash;
// a key is accepted only from one certificate within the size limit, it is
// the key this program's reader finds, and OpenSSL, which checks the
// handshake signature, reads the same key from the same bytes.

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "orvel_server/mesh/tls.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tls = orvel_server::mesh::tls;
  if (size == 0) return 0;
  const std::size_t count = 1 + data[0] % 3;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::span<const std::uint8_t>> certificates;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (rest.size() < 2) return 0;
    const std::size_t n = std::size_t{rest[0]} << 8 | rest[1];
    rest = rest.subspan(2);
    if (n > rest.size()) return 0;
    certificates.push_back(rest.first(n));
    rest = rest.subspan(n);
  }
  certificates.push_back(rest);

  const auto key = tls::sent_key(certificates);
  if (!key) return 0;
  require(certificates.size() == 1 && certificates[0].size() <= tls::kCertificateBytes);
  require(orvel_mesh::identity::certificate_key(certificates[0]) == key);
  const unsigned char* at = certificates[0].data();
  X509* cert = d2i_X509(nullptr, &at, static_cast<long>(certificates[0].size()));
  require(cert != nullptr);
  tls::PublicKey seen;
  std::size_t seen_size = 0;
  require(EVP_PKEY_get_octet_string_param(X509_get0_pubkey(cert), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                          seen.bytes.data(), seen.bytes.size(), &seen_size) == 1);
  require(seen_size == seen.bytes.size() && seen == *key);
  X509_free(cert);
  ERR_clear_error();
  return 0;
}
