#include "orlun/tunnel/acceptor.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace orlun::tunnel {

namespace {

struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCtx {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;
using Cert = std::unique_ptr<X509, FreeX509>;
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Ctx = std::unique_ptr<SSL_CTX, FreeCtx>;

// OpenSSL's reasons for the failure just seen, oldest first, and the queue
// emptied. Reasons only: they never quote the parsed text.
std::string library_text(const char* fallback) {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += ": ";
    if (reason) {
      out += reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out += buf;
    }
  }
  return out.empty() ? std::string(fallback) : out;
}

error::Error key_material(const char* fallback) {
  return error::Error::KeyMaterial{library_text(fallback)};
}

Bio memory(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate block of `text`, in order.
orvel_core::Result<std::vector<Cert>, error::Error> certificates(const std::string& text) {
  Bio in = memory(text);
  if (!in) return orvel_core::Err(key_material("cannot read the certificates"));
  std::vector<Cert> out;
  for (;;) {
    Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (cert) {
      out.push_back(std::move(cert));
      continue;
    }
    const unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();  // no further block: the end of the text
      break;
    }
    return orvel_core::Err(key_material("malformed certificate"));
  }
  if (out.empty()) return orvel_core::Err(error::Error::KeyMaterial{"no certificate found"});
  return out;
}

}  // namespace

ServerConfig::~ServerConfig() {
  SSL_CTX_free(ctx_);
}

orvel_core::Result<Acceptor, error::Error> acceptor(const identity::Identity& identity) {
  ERR_clear_error();
  const std::string text = identity.certificate + "\n" + identity.chain;
  auto certs = certificates(text);
  if (!certs) return orvel_core::Err(std::move(certs).error());

  Bio key_in = memory(identity.private_key);
  Key key(key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return orvel_core::Err(key_material("malformed private key"));

  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return orvel_core::Err(key_material("cannot make a TLS server configuration"));
  // A visitor asks for no renegotiation here: once the handshake is over,
  // the sending side never has to wait for the visitor's bytes.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  if (SSL_CTX_use_certificate(ctx.get(), (*certs)[0].get()) != 1)
    return orvel_core::Err(key_material("cannot use the certificate"));
  for (std::size_t i = 1; i < certs->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), (*certs)[i].get()) != 1)
      return orvel_core::Err(key_material("cannot use the chain"));
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    return orvel_core::Err(key_material("the certificate is not for the private key"));
  return Acceptor(std::make_shared<const ServerConfig>(ctx.release()));
}

namespace {

// A lock that cannot be taken is a broken invariant: nothing sensible can go on.
[[noreturn]] void lock_failed() {
  std::fputs("acceptor lock\n", stderr);
  std::abort();
}

}  // namespace

AcceptorSlot::AcceptorSlot(Acceptor initial) : slot_(std::in_place, std::move(initial)) {}

Acceptor AcceptorSlot::current() const {
  try {
    return *slot_.read();
  } catch (const std::system_error&) {
    lock_failed();
  }
}

void AcceptorSlot::replace(Acceptor next) {
  // The old configuration is released outside the lock.
  Acceptor old = std::move(next);
  try {
    auto held = slot_.lock();
    std::swap(*held, old);
  } catch (const std::system_error&) {
    lock_failed();
  }
}

}  // namespace orlun::tunnel
