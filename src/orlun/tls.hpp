#pragma once

// Which certificate authorities the tunnel client trusts, and the two TLS
// client configurations made from them: one for the service API's HTTP
// client and one for the bridge (and TLS to a proxy).
//
// The root store holds, in this order, the built-in public roots
// (builtin_roots.hpp), the operating system's roots (the bundle named by
// SSL_CERT_FILE and the folder named by SSL_CERT_DIR when either is set,
// otherwise the distribution's usual places and OpenSSL's own defaults) and
// an optional extra file of authorities (given, or named by ORLUN_CA_CERT).
// OpenSSL stays in tls.cpp except for the raw handles the HTTP client and the
// bridge take.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlun/error.hpp"
#include "orvel_core/result.hpp"

struct x509_store_st;
struct ssl_ctx_st;
struct ssl_st;

namespace orlun::tls {

// One DER-encoded X.509 certificate.
using Der = std::string;

// A set of trust anchors. Copies share one read-only store.
class RootStore {
 public:
  RootStore();
  // Adds one certificate as a trust anchor; the reason when it is refused.
  std::optional<std::string> add(std::string_view der);
  std::size_t size() const { return count_; }
  x509_store_st* native() const { return store_.get(); }

 private:
  std::shared_ptr<x509_store_st> store_;
  std::size_t count_ = 0;
};

// The root store: the built-in roots, the operating system's roots and the
// extra file's certificates (`ca_certificates`, else ORLUN_CA_CERT). Never
// fails; an extra file that cannot be used is left out with a warning event.
RootStore roots(const std::optional<std::filesystem::path>& ca_certificates);

// The built-in roots, the operating system's roots and then the `extra`
// certificates.
RootStore build_roots(const std::vector<Der>& extra);

// The built-in roots' certificates, decoded once.
const std::vector<Der>& builtin_certificates();

// Every certificate of a PEM file, in file order.
orvel_core::Result<std::vector<Der>, error::Error> read_ca_certificates(const std::filesystem::path& path);

// Every PEM section of a text with this label, decoded to its bytes; the
// reader's reason when a section is malformed.
orvel_core::Result<std::vector<std::string>, std::string> pem_sections(std::string_view text, std::string_view label);

// A TLS client configuration: TLS 1.3 and 1.2, the server's chain verified
// against the root store and matched to the name dialled, no client
// certificate, and the application protocols it offers. Immutable; a copy is
// a configuration of its own over the same root store.
class ClientConfig {
 public:
  ClientConfig(RootStore roots, std::vector<std::string> alpn);
  ClientConfig(const ClientConfig& other);
  ClientConfig& operator=(const ClientConfig& other);
  ClientConfig(ClientConfig&&) noexcept = default;
  ClientConfig& operator=(ClientConfig&&) noexcept = default;
  ~ClientConfig();

  // The offered application protocols, in order of preference.
  const std::vector<std::string>& alpn() const { return alpn_; }
  ssl_ctx_st* native() const { return ctx_.get(); }

  // Readies one connection of this configuration for `host` (a name or an IP
  // address, without brackets): its server name indication when a name, and
  // the name or address the certificate must carry. False when the TLS
  // library refuses the host.
  bool prepare(ssl_st* ssl, std::string_view host) const;

 private:
  RootStore roots_;
  std::vector<std::string> alpn_;
  std::shared_ptr<ssl_ctx_st> ctx_;
};

// The client's TLS trust. Copying it copies `http` and shares `bridge`.
struct Trust {
  explicit Trust(RootStore roots);

  ClientConfig http;                           // offers "h2", then "http/1.1"
  std::shared_ptr<const ClientConfig> bridge;  // offers no application protocol
};

}  // namespace orlun::tls
