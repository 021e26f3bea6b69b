#pragma once

// TLS between the servers of one mesh. No authority is involved: each server
// presents a self-signed certificate of its mesh identity key, and each side
// trusts the other by that key alone. A dialing server pins the key it
// expects (or, when it looks for a computer it does not know yet, learns the
// key the server proved); the peer listener asks every client for a
// certificate, proves the key of any that sends one and leaves the decision
// on membership to the routes.
//
// Both configurations allow TLS 1.3 only and accept no handshake signature
// but ECDSA P-256 with SHA-256, so a key taken from a certificate is always
// the key that signed the handshake. No session is resumed: every connection
// proves its keys afresh. Every certificate made or accepted here is one DER
// certificate of at most 2,048 bytes.
//
// Values here are shared handles, immutable once made and usable from any
// thread; the only thing that changes is the key a learning slot records.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_mesh/identity.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvel_server::mesh::tls {

using orvel_mesh::identity::Identity;
using orvel_mesh::identity::PublicKey;

// The largest certificate made or accepted, in bytes of DER.
inline constexpr std::size_t kCertificateBytes = 2048;

// This server's certified key: one self-signed certificate of its identity
// key and the signing key made from the identity's private key. Copies share
// it.
class Own {
 public:
  // The certificate of `identity`, always the same but for its signature:
  // X.509 version 3, a serial number from the key's SHA-256, issuer and
  // subject the common name "orvel", valid from 1975 to 4096, no extensions.
  // None when the key cannot be loaded, the certificate cannot be made or is
  // over the size limit, or does not read back as the identity's key.
  static std::optional<Own> make(const Identity& identity);

  const std::vector<std::uint8_t>& certificate() const;  // DER
  const PublicKey& key() const;

  struct Certified;

 private:
  friend struct Configs;
  explicit Own(std::shared_ptr<const Certified> certified) : certified_(std::move(certified)) {}
  std::shared_ptr<const Certified> certified_;
};

// A place for the key a server proved, shared by its copies and guarded by
// its own lock: the dialer keeps one copy and reads it after the handshake.
// It holds the last key proven on any connection made with a configuration
// that learns into it.
class Slot {
 public:
  Slot() : cell_(std::make_shared<Cell>()) {}
  std::optional<PublicKey> get() const;
  void put(const PublicKey& key) const;

 private:
  struct Cell {
    mutable std::mutex lock;
    std::optional<PublicKey> key;
  };
  std::shared_ptr<Cell> cell_;
};

// What a dialing server expects of the server it reaches.
struct Expect {
  struct Key {  // exactly this key
    PublicKey key;
  };
  struct Any {  // any P-256 key, recorded in the slot once proven
    Slot slot;
  };
  std::variant<Key, Any> what;

  // A key alone is `Key`, a slot alone `Any`.
  Expect(PublicKey key) : what(Key{key}) {}
  Expect(Slot slot) : what(Any{std::move(slot)}) {}
  Expect(Key key) : what(key) {}
  Expect(Any any) : what(std::move(any)) {}

  bool accepts(const PublicKey& key) const;
};

// The key of the certificates a peer sent, end-entity first: present when
// they are exactly one certificate of at most 2,048 bytes that holds a P-256
// key, read alike by this program's reader and by OpenSSL (the key OpenSSL
// checks the handshake signature with). What the key is, is not judged here.
std::optional<PublicKey> sent_key(std::span<const std::span<const std::uint8_t>> certificates);

// The configuration of outgoing connections (one per peer or pairing
// attempt), shared by every connection made with it.
class ClientConfig {
 public:
  boost::asio::ssl::context& context() const;
  struct Setup;

 private:
  friend struct Configs;
  explicit ClientConfig(std::shared_ptr<Setup> setup) : setup_(std::move(setup)) {}
  std::shared_ptr<Setup> setup_;
};

// A TLS 1.3 client configuration: the server must present one certificate
// with a key `expect` accepts (`Any` records it once the server's handshake
// signature checks against it); `own`, when given, is presented as the
// client certificate to a server that accepts ECDSA P-256 with SHA-256
// signatures. No session is stored or offered, no server name is sent, and
// "http/1.1" is the one application protocol offered. None when OpenSSL
// refuses the configuration.
std::optional<ClientConfig> caller(std::optional<Own> own, Expect expect);

// The configuration of the peer listener's sockets.
class ServerConfig {
 public:
  boost::asio::ssl::context& context() const;
  struct Setup;

 private:
  friend struct Configs;
  explicit ServerConfig(std::shared_ptr<Setup> setup) : setup_(std::move(setup)) {}
  std::shared_ptr<Setup> setup_;
};

// Why the listener has no configuration.
struct NoCertificate {};

// A TLS 1.3 server configuration presenting `own` to every client. Each
// client is asked for a certificate but may send none; one it sends must be
// a single certificate of at most 2,048 bytes holding a P-256 key, whatever
// the key. No session cache, no tickets, no early data; "http/1.1" is the
// one application protocol accepted.
orvel_core::Result<ServerConfig, NoCertificate> listener(const Own& own);

// The key a finished handshake proved of the other side: the key of its
// certificate, or none when it sent none. On a listener's connection, the
// client's key.
std::optional<PublicKey> proven_key(const SSL* session);

}  // namespace orvel_server::mesh::tls
