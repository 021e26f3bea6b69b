#pragma once

// Who is who in a mesh. A server is known by an ECDSA P-256 key pair and the
// id taken from its public key; a paired device by its P-256 public key.
// Here are those keys and their text form, signing and checking signatures
// (ECDSA P-256 over SHA-256, DER), the small texts both ends of a pairing or
// a device sign-in must build byte for byte, and the public key taken out of
// a peer's certificate to pin it. Pure computation on values in memory; the
// only outside resource is the system's random source. Any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/source.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_mesh/mesh.hpp"

namespace orvel_mesh::identity {

// Bytes as URL-safe base64 without padding (the form of key texts, and of
// the service's secrets and codes).
std::string base64url(std::span<const std::uint8_t> bytes);
std::string base64url(std::string_view bytes);

// The bytes of unpadded URL-safe base64, none for any other text: a stray
// character, padding, a length no encoding has, or spare bits left set.
std::optional<std::vector<std::uint8_t>> from_base64url(std::string_view text);

// An uncompressed P-256 point: 0x04, then x and y of 32 bytes each.
struct PublicKey {
  std::array<std::uint8_t, 65> bytes{};

  // The key of a text of exactly 65 bytes in unpadded URL-safe base64 whose
  // first byte is 4; none otherwise. The point itself is checked by `verify`.
  static std::optional<PublicKey> parse(std::string_view text);
  // Always 87 characters.
  std::string text() const;

  bool operator==(const PublicKey&) const = default;
};

// A key is written as the JSON string of its text; reading refuses any
// other string with "not a key".
template <class Src>
bool json_read(Src& s, PublicKey& out) {
  using orvel_core::json::Peek;
  const Peek pk = s.peek();
  if (pk == Peek::String) {
    std::string_view v;
    if (!s.string(v)) return false;
    auto key = PublicKey::parse(v);
    if (!key) return s.custom("not a key");
    out = *key;
    return true;
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type("a string");
}
template <class W>
void json_write(W& w, const PublicKey& key) {
  w.string(key.text());
}
// The quoted text form.
void json_debug(std::string& out, const PublicKey& key);

// A server's id: "s_" and `hex16` of the SHA-256 of its 65 key bytes. Read
// from JSON as any string; whether it names a key is judged by its users.
using ServerId = std::string;

// The server id of `key`.
ServerId server_id(const PublicKey& key);

// Lower-case hex of a digest: 64 digits.
std::string hex(const Digest& digest);

// This server's key pair. The private key is held only as its PKCS#8
// document, in a buffer wiped when the identity ends, and parsed again for
// each signature. Never changes once made; read by any number of threads.
class Identity {
 public:
  struct Generated;

  // A fresh key pair from the system's random source, with a copy of its
  // PKCS#8 document for the key file.
  static orvel_core::Result<Generated, Error> generate();
  // The key pair of a PKCS#8 document (nothing before or after it) holding
  // a consistent P-256 key pair. `Invalid` for anything else.
  static orvel_core::Result<Identity, Error> from_pkcs8(std::string_view der);

  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const PublicKey& public_key() const { return public_key_; }
  ServerId id() const { return id_; }
  // The PKCS#8 document of the key pair, for the TLS key made from it.
  const orvel_core::SecretText& pkcs8() const { return pkcs8_; }

  // The DER signature (ECDSA P-256 over SHA-256, a fresh random number each
  // time) of `message`; empty when signing failed, which verifies nowhere.
  std::vector<std::uint8_t> sign(std::string_view message) const;

 private:
  Identity(orvel_core::SecretText pkcs8, const PublicKey& key);

  orvel_core::SecretText pkcs8_;
  PublicKey public_key_;
  ServerId id_;
};

struct Identity::Generated {
  Identity identity;
  orvel_core::SecretText pkcs8;
};

// Shows the id and the public key only.
void json_debug(std::string& out, const Identity& identity);

// Whether `signature` (ECDSA P-256 over SHA-256, DER) is valid for `message`
// under `key`. A key that is no point of the curve verifies nothing; nor does
// a signature in any form but DER.
bool verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);

using Nonce = std::array<std::uint8_t, 32>;

// What a server starting a pairing sends before it reveals its nonce.
Digest commitment(const PublicKey& key, const Nonce& nonce);

// The six digits the person compares on both screens of a pairing, from the
// starting server's key and nonce and then the answering server's. Leading
// zeros kept. `Invalid` when both keys are the same.
orvel_core::Result<std::string, Error> confirm_code(const PublicKey& first, const Nonce& first_nonce,
                                                    const PublicKey& second, const Nonce& second_nonce);

// The texts a device signs, four lines each (a tag, then the values as
// given), with no line feed at the end:
// proof of holding its key when it starts a session with a challenge,
std::string device_proof(std::string_view server_id, std::string_view host, const Nonce& nonce);
// when it pairs with a one-time code,
std::string pairing_proof(std::string_view server_id, std::string_view code, std::string_view host);
// and when a signed-in device registers its key.
std::string key_claim_proof(std::string_view server_id, std::string_view device_id, std::string_view host);

// The P-256 public key of a DER X.509 certificate, by a strict walk of its
// structure; none for any other key or any malformed certificate. The
// certificate's own signature, names and dates are not judged: a peer is
// trusted by its key, not by a chain.
std::optional<PublicKey> certificate_key(std::span<const std::uint8_t> der);

}  // namespace orvel_mesh::identity
