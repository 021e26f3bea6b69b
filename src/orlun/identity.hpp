#pragma once

// The tunnel identity of a profile: while its certificate is being issued
// (`PendingIdentity`) and once it is complete (`Identity`). Plain values,
// copied whole where a task needs its own. The token and the private key are
// secrets: the debug text shows neither.

#include <iosfwd>
#include <string>

namespace orlun::identity {

struct PendingIdentity {
  std::string id;           // the tunnel's identifier at the service
  std::string hostname;
  std::string token;        // the access token; a secret
  std::string private_key;  // PEM; a secret
  std::string csr;          // PEM
  bool operator==(const PendingIdentity&) const = default;
};

struct Identity {
  std::string id;
  std::string hostname;
  std::string token;        // a secret
  std::string private_key;  // PEM; a secret
  std::string certificate;  // PEM
  std::string chain;        // PEM
  std::string certificate_expiry;  // RFC 3339, as the service gave it
  bool operator==(const Identity&) const = default;
};

// One line naming the identity, the secrets left out.
std::string debug_text(const PendingIdentity& p);
std::string debug_text(const Identity& i);
std::ostream& operator<<(std::ostream& out, const PendingIdentity& p);
std::ostream& operator<<(std::ostream& out, const Identity& i);

}  // namespace orlun::identity
