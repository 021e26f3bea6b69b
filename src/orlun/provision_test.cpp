#include "orlun/provision.hpp"

#include <gtest/gtest.h>

#include "orvel_testing/servers.hpp"

namespace orlun::provision {
namespace provision_test {

// Reads the key and the request with Python's `cryptography`, not with the
// code under test, and prints what it found, one fact a line.
constexpr const char* kReader = R"PY(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
key_pem, csr_pem = sys.stdin.read().split("\x00")
key = serialization.load_pem_private_key(key_pem.encode(), password=None)
csr = x509.load_pem_x509_csr(csr_pem.encode())
assert key_pem.startswith("-----BEGIN PRIVATE KEY-----\n")
assert csr_pem.startswith("-----BEGIN CERTIFICATE REQUEST-----\n")
print("curve", key.curve.name)
print("signature valid", csr.is_signature_valid)
print("hash", csr.signature_hash_algorithm.name)
same = key.public_key().public_numbers() == csr.public_key().public_numbers()
print("key matches", same)
print("subject", [(a.oid.dotted_string, a.value) for a in csr.subject])
exts = list(csr.extensions)
print("extensions", [e.oid.dotted_string for e in exts])
for name in csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value:
    print(type(name).__name__, name.value)
attrs = [a.oid.dotted_string for a in csr.attributes]
print("attributes", attrs)
)PY";

std::string read_back(const KeyAndRequest& made) {
  const orvel_testing::Ran ran =
      orvel_testing::run_program({"python3", "-c", kReader}, made.private_key + '\0' + made.csr);
  EXPECT_EQ(ran.status, 0);
  return ran.out;
}

TEST(KeyAndRequest, ARequestForTheHostAndTheNamesBelowIt) {
  auto made = generate("t-4f2a.tunnel.example");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(read_back(*made),
            "curve secp256r1\n"
            "signature valid True\n"
            "hash sha256\n"
            "key matches True\n"
            "subject [('2.5.4.3', 't-4f2a.tunnel.example')]\n"
            "extensions ['2.5.29.17']\n"
            "DNSName t-4f2a.tunnel.example\n"
            "DNSName *.t-4f2a.tunnel.example\n"
            "attributes ['1.2.840.113549.1.9.14']\n");  // the extension request alone

  // OpenSSL's own reader checks the request's signature too.
  const orvel_testing::Ran verified = orvel_testing::run_program({"openssl", "req", "-verify", "-noout"}, made->csr);
  EXPECT_EQ(verified.status, 0);
}

TEST(KeyAndRequest, TheHostNameIsUsedAsGiven) {
  auto made = generate("Upper.Example.");
  ASSERT_TRUE(made) << made.error().text();
  const std::string read = read_back(*made);
  EXPECT_NE(read.find("subject [('2.5.4.3', 'Upper.Example.')]\nextensions ['2.5.29.17']\n"
                      "DNSName Upper.Example.\nDNSName *.Upper.Example.\n"),
            std::string::npos)
      << read;
  // An address literal is an address entry; the name below it stays a DNS name.
  auto address = generate("192.0.2.7");
  ASSERT_TRUE(address) << address.error().text();
  EXPECT_NE(read_back(*address).find("IPAddress 192.0.2.7\nDNSName *.192.0.2.7\n"), std::string::npos);
}

TEST(KeyAndRequest, EveryCallMakesANewKeyInPlainPemLines) {
  auto a = generate("h.example");
  auto b = generate("h.example");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_NE(a->csr, b->csr);
  for (const std::string* text : {&a->private_key, &a->csr, &b->private_key, &b->csr}) {
    EXPECT_TRUE(text->ends_with('\n'));
    EXPECT_EQ(text->find('\r'), std::string::npos);
    std::size_t start = 0;
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
      EXPECT_LE(end - start, 64u);
  }
}

TEST(KeyAndRequest, ANameOutsideAsciiIsRefused) {
  auto made = generate("b\xc3\xbc" "cher.example");
  ASSERT_FALSE(made);
  ASSERT_TRUE(made.error().is<error::Error::KeyMaterial>());
  EXPECT_TRUE(made.error().text().starts_with("crypto error: ")) << made.error().text();
}

}  // namespace provision_test
}  // namespace orlun::provision
