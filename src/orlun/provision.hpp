#pragma once

// A new private key and certificate request for a tunnel's host name. The
// key never leaves this computer; the request is what the tunnel service
// signs into the tunnel's certificate. Nothing here writes a file or a log.

#include <string>
#include <string_view>

#include "orlun/error.hpp"
#include "orvel_core/result.hpp"

namespace orlun::provision {

struct KeyAndRequest {
  std::string private_key;  // PKCS#8 PEM of an ECDSA P-256 key; a secret
  std::string csr;          // PKCS#10 PEM
};

// A fresh P-256 key from the system's secure random source, and a request
// signed with it (ECDSA with SHA-256) whose subject is the common name
// `hostname` alone and whose alternative names are `hostname` and
// "*.hostname", in that order (an address literal as an IP entry). The host
// name is used as given. Fails with Error::KeyMaterial, whose text is
// OpenSSL's description (a name outside ASCII fails).
orvel_core::Result<KeyAndRequest, error::Error> generate(std::string_view hostname);

}  // namespace orlun::provision
