#pragma once

// A device key for tests: made and kept by OpenSSL, signing as a device
// would.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "orvel_mesh/identity.hpp"

namespace orvel_mesh::identity::testing {

struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          &EVP_PKEY_free};

  PublicKey public_key() const {
    PublicKey out;
    std::size_t size = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.bytes.data(),
                                              out.bytes.size(), &size),
              1);
    EXPECT_EQ(size, 65u);
    return out;
  }

  // A DER signature of ECDSA over SHA-256.
  std::vector<std::uint8_t> sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr), 1);
    std::size_t size = 0;
    const auto* m = reinterpret_cast<const unsigned char*>(message.data());
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &size, m, message.size()), 1);
    std::vector<std::uint8_t> sig(size);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &size, m, message.size()), 1);
    sig.resize(size);
    return sig;
  }
};

}  // namespace orvel_mesh::identity::testing
