#pragma once

// The HTTP client of the Gmail API client and of the Google sign-in token
// exchange, on libcurl: one connection pool per client, HTTP/2 where the
// server agrees (ALPN "h2", then "http/1.1"), TLS 1.2 or 1.3, no redirects
// followed (a 3xx answer is returned as it is), no proxy (not even one the
// environment names), no retries of its own, no user agent. Each client runs
// its transfers on one thread of its own; callers only wait for them.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"
#include "source_gmail/http/transport.hpp"
#include "source_gmail/oauth.hpp"

namespace source_gmail::http {

class Resolver;

struct CurlSettings {
  // The only trusted certificate authority, in DER form; none: the
  // platform's trust store.
  std::optional<std::string> ca_der;
  // Without ca_der: the trust store OpenSSL finds by default, which also
  // honours SSL_CERT_FILE and SSL_CERT_DIR; else libcurl's own bundle.
  bool system_paths = false;
  // Sent to 127.0.0.1 on the URL's port, with no lookup.
  bool pin_localhost = false;
  // Asked for every host a request goes to (an address literal too), and the
  // connection is made to what it admits only; none: the system resolver.
  std::shared_ptr<Resolver> resolver;
  std::chrono::milliseconds connect_timeout{12000};
  // For a whole request, unless the request sets its own.
  std::chrono::milliseconds request_timeout{30000};
};

// A client with these settings. A CA that is not a certificate is Tls; a
// client libcurl cannot build is Protocol.
orvel_core::Result<std::shared_ptr<HttpClient>, orvel_source::SourceError> curl_client(CurlSettings settings);

// The client of an endpoint set: over https to a local test server it trusts
// only the "ca.der" beside the client registration file (a registration that
// is no file, or a CA that cannot be read or is refused, is Tls); everywhere
// else the platform's trust store. localhost is pinned to 127.0.0.1.
orvel_core::Result<std::shared_ptr<HttpClient>, orvel_source::SourceError> client(
    const oauth::Endpoints& endpoints, const oauth::ClientConfig& config);

// Where the CA of a client registration file lives: the file's path with its
// last extension replaced by "ca.der" (or that extension added).
std::filesystem::path ca_path(const std::filesystem::path& registration);

}  // namespace source_gmail::http
