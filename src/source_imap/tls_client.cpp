#include "source_imap/tls_client.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fstream>
#include <iterator>
#include <string>

namespace source_imap {

namespace asio = boost::asio;
using orvel_core::Err;

namespace {

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};

// Every certificate of the PEM file, and no other, as the trust anchors.
bool trust_only(SSL_CTX* ctx, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!bio || !store) return false;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const bool fine = X509_STORE_add_cert(store.get(), cert) == 1;
    X509_free(cert);
    if (!fine) return false;
    ++added;
  }
  if (added == 0) return false;
  SSL_CTX_set_cert_store(ctx, store.release());  // the context owns it now
  return true;
}

}  // namespace

orvel_core::Result<std::shared_ptr<asio::ssl::context>, TlsSetup> tls_client(
    const std::optional<std::filesystem::path>& anchors) {
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const boost::system::system_error&) {
    return Err(TlsSetup::Failed);
  }
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Err(TlsSetup::Failed);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (anchors) {
    if (!trust_only(ctx, *anchors)) return Err(TlsSetup::Unreadable);
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Err(TlsSetup::Failed);
  }
  return context;
}

}  // namespace source_imap
