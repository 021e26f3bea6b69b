#include "source_imap/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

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

// ---- The platform's trust store, made once per process.
//
// OpenSSL's default locations are a bundle file and a directory of
// certificates named by subject hash (SSL_CERT_FILE and SSL_CERT_DIR name
// others). Reading the whole bundle costs tens of milliseconds for a
// hundred and more certificates, on every context. Here the directory is
// asked first, which reads only the issuers a chain names; the bundle is
// read, once, only when the directory lacks an issuer, so a directory that
// holds fewer certificates than the bundle trusts no less. The store is
// shared by every connection of the process while the locations stay as
// they were when it was made.

// The bundle behind the directory: read into the store on the first issuer
// the directory cannot give.
struct Bundle {
  std::string file;
  std::once_flag read;
};

int bundle_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  if (!bundle) return 0;
  std::call_once(bundle->read, [&] {
    // A missing or unreadable bundle adds nothing, as for the default paths.
    (void)X509_load_cert_crl_file(lookup, bundle->file.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
  });
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (!store || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  X509* cert = found ? X509_OBJECT_get0_X509(found) : nullptr;
  int ok = 0;
  if (cert && X509_OBJECT_set1_X509(ret, cert) == 1) {
    // Lookups hand back the store's own reference, as the directory's does:
    // the store keeps the certificate for its whole life.
    X509_free(cert);
    ok = 1;
  }
  X509_STORE_unlock(store);
  return ok;
}

const X509_LOOKUP_METHOD* bundle_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("orvel bundle after directory");
    if (m) X509_LOOKUP_meth_set_get_by_subject(m, bundle_by_subject);
    return m;
  }();
  return method;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

// What a location is now: a file replaced or a directory changed makes a new store.
using Seen = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;
Seen seen(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// The locations a store was made for; the directory may be a list.
struct Where {
  std::string file, dir;
  Seen file_seen, dir_seen;
  auto operator<=>(const Where&) const = default;
};

Where platform_locations() {
  Where w;
  w.file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  w.dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  w.file_seen = seen(w.file);
  w.dir_seen = seen(w.dir);
  return w;
}

X509_STORE* make_platform_store(const Where& where, Bundle* bundle) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return nullptr;
  X509_LOOKUP* dir = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
  if (!dir || X509_LOOKUP_add_dir(dir, where.dir.c_str(), X509_FILETYPE_PEM) != 1) return nullptr;
  const X509_LOOKUP_METHOD* method = bundle_method();
  if (!method) return nullptr;
  // The lookup takes no copy of its method.
  X509_LOOKUP* file = X509_STORE_add_lookup(store.get(), const_cast<X509_LOOKUP_METHOD*>(method));
  if (!file || X509_LOOKUP_set_method_data(file, bundle) != 1) return nullptr;
  // A store location named by SSL_CERT_URI, as the default paths add it.
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store.get(), X509_LOOKUP_store()))
    (void)X509_LOOKUP_add_store(uri, nullptr);
  ERR_clear_error();
  return store.release();
}

// The process's store for the platform's locations as they are now, with a
// reference for the caller; none when OpenSSL cannot make one.
X509_STORE* platform_store() {
  struct Made {
    std::unique_ptr<Bundle> bundle;
    std::unique_ptr<X509_STORE, StoreFree> store;
  };
  static std::mutex mutex;
  static std::map<Where, Made> made;
  Where where = platform_locations();
  std::lock_guard lock(mutex);
  auto it = made.find(where);
  if (it == made.end()) {
    auto bundle = std::make_unique<Bundle>();
    bundle->file = where.file;
    std::unique_ptr<X509_STORE, StoreFree> store(make_platform_store(where, bundle.get()));
    if (!store) return nullptr;
    it = made.emplace(std::move(where), Made{std::move(bundle), std::move(store)}).first;
  }
  X509_STORE* store = it->second.store.get();
  if (X509_STORE_up_ref(store) != 1) return nullptr;
  return store;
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
  } else {
    X509_STORE* store = platform_store();
    if (!store) return Err(TlsSetup::Failed);
    SSL_CTX_set_cert_store(ctx, store);  // the context owns this reference
  }
  return context;
}

void warm_tls() {
  static std::once_flag once;
  std::call_once(once, [] { (void)tls_client(std::nullopt); });
}

}  // namespace source_imap
