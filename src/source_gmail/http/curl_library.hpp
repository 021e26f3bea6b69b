#pragma once

// libcurl, loaded when the first HTTP client is made rather than at program
// start: a command that never speaks HTTP does not pay for libcurl and the
// many libraries it pulls in. Only the functions the HTTP client calls.

#include <curl/curl.h>
#include <openssl/types.h>

#include <type_traits>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"

namespace source_gmail::http::curl_library {

// The soname loaded: the ABI the headers describe.
inline constexpr const char* kSoname = "libcurl.so.4";

struct Functions {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  // What the TLS context callbacks call, taken from the OpenSSL that libcurl
  // itself loaded: a context is changed, and the certificates it is given are
  // made, by the copy that made the context, never by a copy the program may
  // hold of its own.
  X509* (*d2i_x509)(X509**, const unsigned char**, long) = nullptr;
  void (*x509_free)(X509*) = nullptr;
  X509_STORE* (*x509_store_new)() = nullptr;
  int (*x509_store_add_cert)(X509_STORE*, X509*) = nullptr;
  void (*x509_store_free)(X509_STORE*) = nullptr;
  void (*ssl_ctx_set_cert_store)(SSL_CTX*, X509_STORE*) = nullptr;
  int (*ssl_ctx_set_default_verify_paths)(SSL_CTX*) = nullptr;
};

// The functions of the library `soname`, loaded and globally initialised; the
// failure names the library (or the function) that is missing. Each call
// loads afresh: tests use it, the client uses functions().
orvel_core::Result<Functions, orvel_source::SourceError> load(const char* soname);

// libcurl's functions, loaded once for the whole process on the first call
// (from any thread); later calls give the same answer.
const orvel_core::Result<Functions, orvel_source::SourceError>& functions();

// The class of value an option takes, from the option's own number.
constexpr long type_class(CURLoption option) {
  const long n = static_cast<long>(option);
  return n >= CURLOPTTYPE_BLOB ? CURLOPTTYPE_BLOB : n / 10000 * 10000;
}

// curl_easy_setopt with the value passed as the type the option's class asks
// for; a value of another class is refused as libcurl would refuse it.
template <class T>
CURLcode setopt(const Functions& f, CURL* easy, CURLoption option, T value) {
  switch (type_class(option)) {
    case CURLOPTTYPE_LONG:
      if constexpr (std::is_integral_v<T>) return f.easy_setopt(easy, option, static_cast<long>(value));
      break;
    case CURLOPTTYPE_OFF_T:
      if constexpr (std::is_integral_v<T>) return f.easy_setopt(easy, option, static_cast<curl_off_t>(value));
      break;
    case CURLOPTTYPE_OBJECTPOINT:
      if constexpr (std::is_null_pointer_v<T>)
        return f.easy_setopt(easy, option, static_cast<void*>(nullptr));
      else if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>)
        return f.easy_setopt(easy, option, value);
      break;
    case CURLOPTTYPE_FUNCTIONPOINT:
      if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>)
        return f.easy_setopt(easy, option, value);
      break;
    default:
      break;
  }
  return CURLE_BAD_FUNCTION_ARGUMENT;
}

// curl_easy_getinfo of a number; an item of another type is refused.
CURLcode getinfo(const Functions& f, CURL* easy, CURLINFO info, long* out);

}  // namespace source_gmail::http::curl_library
