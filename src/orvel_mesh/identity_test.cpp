#include "orvel_mesh/identity.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvel_mesh/identity_testing.hpp"
#include "orvel_mesh/list.hpp"

namespace identity_test {

using orvel_mesh::identity::PublicKey;
namespace identity = orvel_mesh::identity;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

using identity::testing::Signer;

TEST(Identity, Base64UrlRoundTripsAndRefusesOtherTexts) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    SCOPED_TRACE(bytes);
    const std::string text = identity::base64url(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    auto back = identity::from_base64url(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
  }
  EXPECT_EQ(identity::base64url(std::string_view("\xfb\xff")), "-_8");
  for (std::string_view bad : {"Zg==", "Z", "Zh", "a+b/", "ab cd", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(identity::from_base64url(bad));
  }
}

TEST(Identity, KeyTextForm) {
  Signer signer;
  const PublicKey key = signer.public_key();
  const std::string text = key.text();
  EXPECT_EQ(text.size(), 87u);
  EXPECT_EQ(PublicKey::parse(text), key);

  PublicKey compressed_lead = key;
  compressed_lead.bytes[0] = 2;
  const std::string short_text = identity::base64url(std::span<const std::uint8_t>(key.bytes).first(64));
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> refused = {
      {"first byte not 4", compressed_lead.text()},
      {"64 bytes", short_text},
      {"padded", text + "="},
      {"one letter more", text + "A"},
      {"a letter of the standard alphabet", "+" + text.substr(1)},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PublicKey::parse(c.text));
  }
}

TEST(Identity, DeviceIdIsTheKeysDigestHead) {
  // The key of the fixed vector below; its id checked with Python's hashlib.
  auto key = PublicKey::parse("BO-IDI74FogXlsGI5XGwGsb3DFJidFba5IZ1jv_Zxj3dXNvBHiSIOhJZgkKpWHW5aohU9kv_msmjOBC4HxVPVOU");
  ASSERT_TRUE(key);
  EXPECT_EQ(orvel_mesh::list::device_id(*key), "207130ae73c1e5d2");
}

TEST(Identity, PairingProofText) {
  const std::string proof = identity::pairing_proof("srv-1", "CODE", "host:1");
  const auto first_line = proof.substr(0, proof.find('\n'));
  EXPECT_EQ(first_line.size(), 20u);
  EXPECT_EQ(proof.substr(20), "\nsrv-1\nCODE\nhost:1");
}

TEST(Identity, VerifiesSignaturesMadeByOpenSsl) {
  Signer signer, other;
  const PublicKey key = signer.public_key();
  const std::string message = identity::pairing_proof("server", "code", "127.0.0.1:49731");
  const auto sig = signer.sign(message);
  EXPECT_TRUE(identity::verify(key, message, sig));

  auto flipped = sig;
  flipped[flipped.size() / 2] ^= 1;
  auto trailing = sig;
  trailing.push_back(0);
  struct Case {
    std::string name;
    PublicKey key;
    std::string message;
    std::vector<std::uint8_t> signature;
  };
  PublicKey off_curve = key;
  off_curve.bytes[64] ^= 1;
  const std::vector<Case> refused = {
      {"another message", key, message + "x", sig},
      {"another key", other.public_key(), message, sig},
      {"a changed byte", key, message, flipped},
      {"bytes after the DER", key, message, trailing},
      {"empty", key, message, {}},
      {"a point off the curve", off_curve, message, sig},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(identity::verify(c.key, c.message, c.signature));
  }
}

TEST(Identity, VerifiesAFixedVectorFromAnotherLibrary) {
  // Made with Python's cryptography package: its key, message and signature.
  auto key = PublicKey::parse("BO-IDI74FogXlsGI5XGwGsb3DFJidFba5IZ1jv_Zxj3dXNvBHiSIOhJZgkKpWHW5aohU9kv_msmjOBC4HxVPVOU");
  ASSERT_TRUE(key);
  const std::string message = "orvel-pair-proof-v01\nsrv-1\nAAAAAAAAAAAAAAAAAAAAAA\n127.0.0.1:49731";
  const auto sig = from_hex(
      "3045022100b57a08d5d9884a41652a62b9323ff34fd5670335bce1fd12f4871a903b7aab9302207a9005975e9e3813188f7ddf3d7763"
      "95c90b87e4eef00546bb5c280b5a81bc22");
  EXPECT_TRUE(identity::verify(*key, message, sig));
  EXPECT_EQ(identity::pairing_proof("srv-1", "AAAAAAAAAAAAAAAAAAAAAA", "127.0.0.1:49731"), message);
  EXPECT_FALSE(identity::verify(*key, message.substr(1), sig));
}

}  // namespace identity_test
