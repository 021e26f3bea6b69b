#pragma once

// The server side of the visitors' TLS: the tunnel's certificate, its chain
// and its key, built once and shared by every connection served with them
// (`Acceptor`), and the slot that holds the one in force (`AcceptorSlot`),
// which renewal fills anew while connections run. A connection keeps the
// configuration it started with.

#include <memory>
#include <shared_mutex>

#include "orlun/error.hpp"
#include "orlun/identity.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/guarded.hpp"

struct ssl_ctx_st;

namespace orlun::tunnel {

// An OpenSSL server context; immutable once built, so any thread may make
// sessions from it.
class ServerConfig {
 public:
  explicit ServerConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  ssl_ctx_st* native() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

using Acceptor = std::shared_ptr<const ServerConfig>;

// The server configuration of `identity`: its certificate, then the blocks
// of its chain, and its private key, for every server name; TLS 1.2 and
// 1.3, no client certificates, no application protocol. A text that does
// not parse, or a certificate that is not the key's, is a KeyMaterial
// error with the library's text (never the key's).
orvel_core::Result<Acceptor, error::Error> acceptor(const identity::Identity& identity);

// The configuration in force, under the reader-writer "acceptor lock".
// Neither side holds the lock longer than it takes to copy the pointer.
class AcceptorSlot {
 public:
  explicit AcceptorSlot(Acceptor initial);

  Acceptor current() const;
  void replace(Acceptor next);

 private:
  orvel_core::task::Guarded<Acceptor, std::shared_mutex> slot_;
};

}  // namespace orlun::tunnel
