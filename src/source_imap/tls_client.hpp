#pragma once

// The one TLS client configuration of every connection this component opens
// (IMAP, the provider probe, SMTP): default algorithms, TLS 1.2 and 1.3, the
// peer always verified, anchored on the platform's store or, for a test
// profile, on the certificates of one PEM file and nothing else.

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "orvel_core/result.hpp"

namespace source_imap {

enum class TlsSetup {
  Failed,      // OpenSSL refused a setting, or the platform store cannot be read
  Unreadable,  // the anchors file is missing, unreadable or holds no certificate
};

// `anchors`: the PEM file whose certificates alone are trusted; the caller
// decides where such a file is allowed.
orvel_core::Result<std::shared_ptr<boost::asio::ssl::context>, TlsSetup> tls_client(
    const std::optional<std::filesystem::path>& anchors);

// Makes a context on the platform's store and drops it, once per process:
// OpenSSL's own process-wide set-up (its configuration read, its algorithms
// fetched) and the store are then ready, so the first connection of the
// process does not wait for them. Safe on any thread at any time.
void warm_tls();

}  // namespace source_imap
