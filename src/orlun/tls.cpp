#include "orlun/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "orlun/builtin_roots.hpp"
#include "orlun/diag.hpp"
#include "orvel_text/utf8.hpp"

namespace orlun::tls {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

std::string display(const fs::path& p) {
  std::string out;
  orvel_text::append_lossy_utf8(out, p.native());
  return out;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding; white space between characters is skipped.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  int pad = 0;
  std::size_t chars = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      ++chars;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0 || pad > 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++chars;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (chars % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::optional<std::string> read_whole(const fs::path& path, std::error_code& ec) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno ? errno : ENOENT, std::generic_category());
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    ec = std::error_code(errno ? errno : EIO, std::generic_category());
    return std::nullopt;
  }
  return std::move(s).str();
}

// What the operating system's roots loader found: certificates and the
// problems it went past.
struct Native {
  std::vector<Der> certificates;
  std::vector<std::string> errors;
};

void load_file(const fs::path& path, Native& out) {
  std::error_code ec;
  auto text = read_whole(path, ec);
  if (!text) {
    out.errors.push_back("reading " + display(path) + ": " + ec.message());
    return;
  }
  auto certs = pem_sections(*text, "CERTIFICATE");
  if (!certs) {
    out.errors.push_back("invalid certificates in " + display(path) + ": " + certs.error());
    return;
  }
  for (auto& c : *certs) out.certificates.push_back(std::move(c));
}

void load_dir(const fs::path& dir, Native& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    out.errors.push_back("reading " + display(dir) + ": " + ec.message());
    return;
  }
  std::vector<fs::path> files;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) load_file(f, out);
}

Native load_native() {
  Native out;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file || dir) {
    if (file) load_file(file, out);
    if (dir) {
      // A list of folders, as OpenSSL reads it.
      std::string_view rest(dir);
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view one = rest.substr(0, colon);
        if (!one.empty()) load_dir(fs::path(std::string(one)), out);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    return out;
  }
  std::vector<fs::path> bundles = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem",
      X509_get_default_cert_file()};
  for (const auto& b : bundles) {
    std::error_code ec;
    if (fs::is_regular_file(b, ec)) {
      load_file(b, out);
      break;
    }
  }
  std::vector<fs::path> dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs", X509_get_default_cert_dir()};
  for (const auto& d : dirs) {
    std::error_code ec;
    if (fs::is_directory(d, ec)) {
      load_dir(d, out);
      break;
    }
  }
  return out;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

std::shared_ptr<SSL_CTX> make_context(const RootStore& roots, const std::vector<std::string>& alpn) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) broken("TLS client configuration is valid");
  std::shared_ptr<SSL_CTX> out(ctx, CtxFree{});
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 )
    broken("TLS client configuration is valid");
  SSL_CTX_set1_cert_store(ctx, roots.native());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& p : alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    // Zero is success here.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      broken("TLS client configuration is valid");
  }
  return out;
}

}  // namespace

orvel_core::Result<std::vector<std::string>, std::string> pem_sections(std::string_view text, std::string_view label) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = trim_line(text.substr(pos, eol - pos));
    pos = eol + 1;
    constexpr std::string_view begin = "-----BEGIN ";
    if (!line.starts_with(begin) || !line.ends_with("-----") || line.size() < begin.size() + 5) continue;
    const std::string_view name = line.substr(begin.size(), line.size() - begin.size() - 5);
    const std::string end_line = "-----END " + std::string(name) + "-----";
    std::string body;
    bool ended = false;
    bool headers = true;
    while (pos < text.size()) {
      std::size_t e = text.find('\n', pos);
      if (e == std::string_view::npos) e = text.size();
      const std::string_view l = trim_line(text.substr(pos, e - pos));
      pos = e + 1;
      if (l == end_line) {
        ended = true;
        break;
      }
      if (l.starts_with("-----")) return orvel_core::Err("a " + std::string(name) + " section without its end line");
      // Encapsulated headers (RFC 1421) come before the body.
      if (headers && l.find(':') != std::string_view::npos) continue;
      headers = false;
      body += l;
    }
    if (!ended) return orvel_core::Err("a " + std::string(name) + " section without its end line");
    auto bytes = decode_base64(body);
    if (!bytes) return orvel_core::Err("a " + std::string(name) + " section that is not valid Base64");
    if (name == label) out.push_back(std::move(*bytes));
  }
  return out;
}

RootStore::RootStore() : store_(X509_STORE_new(), StoreFree{}) {
  if (!store_) broken("root store is made");
}

std::optional<std::string> RootStore::add(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return std::string("not a valid X.509 certificate");
  }
  const int ok = X509_STORE_add_cert(store_.get(), cert);
  X509_free(cert);
  if (ok != 1) return std::string("the certificate was refused as a trust anchor");
  ++count_;
  return std::nullopt;
}

orvel_core::Result<std::vector<Der>, error::Error> read_ca_certificates(const fs::path& path) {
  std::error_code ec;
  auto text = read_whole(path, ec);
  if (!text) return orvel_core::Err(error::Error(error::Error::Io{"reading CA certificates from " + display(path), ec}));
  auto certs = pem_sections(*text, "CERTIFICATE");
  if (!certs)
    return orvel_core::Err(
        error::Error(error::Error::Other{"invalid CA certificates in " + display(path) + ": " + certs.error()}));
  if (certs->empty()) return orvel_core::Err(error::Error(error::Error::Other{"no PEM certificates in " + display(path)}));
  return std::move(*certs);
}

const std::vector<Der>& builtin_certificates() {
  static const std::vector<Der> all = [] {
    std::vector<Der> out;
    for (const auto& root : builtin_roots()) {
      auto certs = pem_sections(root.pem, "CERTIFICATE");
      if (!certs) continue;
      for (auto& der : *certs) out.push_back(std::move(der));
    }
    return out;
  }();
  return all;
}

RootStore build_roots(const std::vector<Der>& extra) {
  Native native = load_native();
  RootStore store;
  // The built-in public roots first, so that a computer without a usable
  // bundle still reaches the service; one that does not parse is left out.
  std::set<std::string_view> builtin;
  for (const auto& der : builtin_certificates())
    if (builtin.count(der) == 0 && !store.add(der)) builtin.insert(der);
  for (const auto& e : native.errors) diag::event(diag::Level::Debug, "skipping native root certificates", {{"error", e}});
  std::size_t added = 0;
  std::size_t ignored = 0;
  std::set<std::string_view> seen;
  for (const auto& der : native.certificates) {
    if (!seen.insert(der).second) continue;
    // The system's copy of a built-in root is taken: it is in the store.
    if (builtin.count(der) != 0) ++added;
    else if (store.add(der)) ++ignored;
    else ++added;
  }
  diag::event(diag::Level::Debug, "loaded native root certificates",
              {{"added", std::to_string(added)}, {"ignored", std::to_string(ignored)}});
  for (const auto& der : extra) {
    if (auto refused = store.add(der))
      diag::event(diag::Level::Warning, "ignoring an invalid CA certificate", {{"error", *refused}});
  }
  return store;
}

RootStore roots(const std::optional<fs::path>& ca_certificates) {
  std::optional<fs::path> path = ca_certificates;
  if (!path) {
    if (const char* v = std::getenv("ORLUN_CA_CERT")) path = fs::path(v);
  }
  std::vector<Der> extra;
  if (path) {
    auto read = read_ca_certificates(*path);
    if (read) extra = std::move(*read);
    else diag::event(diag::Level::Warning, "ignoring the configured CA certificates", {{"error", read.error().text()}});
  }
  return build_roots(extra);
}

ClientConfig::ClientConfig(RootStore roots, std::vector<std::string> alpn)
    : roots_(std::move(roots)), alpn_(std::move(alpn)), ctx_(make_context(roots_, alpn_)) {}

ClientConfig::ClientConfig(const ClientConfig& other)
    : roots_(other.roots_), alpn_(other.alpn_), ctx_(make_context(roots_, alpn_)) {}

ClientConfig& ClientConfig::operator=(const ClientConfig& other) {
  if (this != &other) *this = ClientConfig(other);
  return *this;
}

ClientConfig::~ClientConfig() = default;

bool ClientConfig::prepare(SSL* ssl, std::string_view host) const {
  const std::string h(host);
  unsigned char buf[16];
  const bool ip = ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip) return X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, h.c_str()) == 1 && X509_VERIFY_PARAM_set1_host(param, h.c_str(), 0) == 1;
}

Trust::Trust(RootStore roots)
    : http(roots, {"h2", "http/1.1"}), bridge(std::make_shared<const ClientConfig>(std::move(roots), std::vector<std::string>{})) {}

}  // namespace orlun::tls
