#include "source_gmail/http/curl_library.hpp"

#include <dlfcn.h>

#include <string>

#include "orvel_source/reasons.hpp"

namespace source_gmail::http::curl_library {

namespace {

// Why libcurl cannot be used: the mail provider cannot be reached, and the
// place names what is missing.
orvel_source::SourceError missing(std::string what) {
  return orvel_source::SourceError::Provider{
      orvel_source::client_failure_at(orvel_source::FailureKind::Unavailable, "libraryMissing", what)};
}

template <class F>
bool bind(void* handle, const char* name, F& slot) {
  void* p = dlsym(handle, name);
  if (!p) return false;
  slot = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

orvel_core::Result<Functions, orvel_source::SourceError> load(const char* soname) {
  // Never closed: the process keeps the library to its end, as it would a
  // linked one.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return orvel_core::Err(missing(soname));
  Functions f;
  const char* absent = nullptr;
  auto need = [&](const char* name, auto& slot) {
    if (!absent && !bind(handle, name, slot)) absent = name;
  };
  need("curl_global_init", f.global_init);
  need("curl_easy_init", f.easy_init);
  need("curl_easy_cleanup", f.easy_cleanup);
  need("curl_easy_setopt", f.easy_setopt);
  need("curl_easy_getinfo", f.easy_getinfo);
  need("curl_easy_strerror", f.easy_strerror);
  need("curl_slist_append", f.slist_append);
  need("curl_slist_free_all", f.slist_free_all);
  need("curl_multi_init", f.multi_init);
  need("curl_multi_cleanup", f.multi_cleanup);
  need("curl_multi_add_handle", f.multi_add_handle);
  need("curl_multi_remove_handle", f.multi_remove_handle);
  need("curl_multi_perform", f.multi_perform);
  need("curl_multi_info_read", f.multi_info_read);
  need("curl_multi_poll", f.multi_poll);
  need("curl_multi_wakeup", f.multi_wakeup);
  // Looked up through libcurl's handle: among the libraries it loaded.
  need("d2i_X509", f.d2i_x509);
  need("X509_free", f.x509_free);
  need("X509_STORE_new", f.x509_store_new);
  need("X509_STORE_add_cert", f.x509_store_add_cert);
  need("X509_STORE_free", f.x509_store_free);
  need("SSL_CTX_set_cert_store", f.ssl_ctx_set_cert_store);
  need("SSL_CTX_set_default_verify_paths", f.ssl_ctx_set_default_verify_paths);
  if (absent) return orvel_core::Err(missing(std::string(soname) + " " + absent));
  if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return orvel_core::Err(missing(std::string(soname) + " curl_global_init"));
  return f;
}

const orvel_core::Result<Functions, orvel_source::SourceError>& functions() {
  static const orvel_core::Result<Functions, orvel_source::SourceError> loaded = load(kSoname);
  return loaded;
}

CURLcode getinfo(const Functions& f, CURL* easy, CURLINFO info, long* out) {
  if ((static_cast<int>(info) & CURLINFO_TYPEMASK) != CURLINFO_LONG) return CURLE_BAD_FUNCTION_ARGUMENT;
  return f.easy_getinfo(easy, info, out);
}

}  // namespace source_gmail::http::curl_library
