#include "orlun/identity.hpp"

#include <ostream>

namespace orlun::identity {

namespace {
// The size of a PEM text, never its content.
std::string pem(const std::string& text) { return "<" + std::to_string(text.size()) + " bytes>"; }
}  // namespace

std::string debug_text(const PendingIdentity& p) {
  return "PendingIdentity { id: \"" + p.id + "\", hostname: \"" + p.hostname +
         "\", token: <hidden>, private_key: <hidden>, csr: " + pem(p.csr) + " }";
}

std::string debug_text(const Identity& i) {
  return "Identity { id: \"" + i.id + "\", hostname: \"" + i.hostname +
         "\", token: <hidden>, private_key: <hidden>, certificate: " + pem(i.certificate) +
         ", chain: " + pem(i.chain) + ", certificate_expiry: \"" + i.certificate_expiry + "\" }";
}

std::ostream& operator<<(std::ostream& out, const PendingIdentity& p) { return out << debug_text(p); }
std::ostream& operator<<(std::ostream& out, const Identity& i) { return out << debug_text(i); }

}  // namespace orlun::identity
