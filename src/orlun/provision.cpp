#include "orlun/provision.hpp"

#include <arpa/inet.h>

#include <array>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orlun::provision {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Request = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Name = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME, GENERAL_NAME_free>>;
using Extensions = std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION)* s) {
                                     sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                                   })>;
using Bio = std::unique_ptr<BIO, decltype([](BIO* b) { BIO_free(b); })>;

// OpenSSL's description of its latest failure, or `what` when it left none.
error::Error failure(const char* what) {
  std::string text;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text = buf.data();
  } else {
    text = what;
  }
  ERR_clear_error();
  return error::Error::KeyMaterial{std::move(text)};
}

// One alternative name: an IP entry for an address literal, else a DNS
// entry, which must be IA5 (ASCII).
orvel_core::Result<Name, error::Error> alternative_name(const std::string& name) {
  std::array<unsigned char, 16> address{};
  int length = 0;
  if (inet_pton(AF_INET, name.c_str(), address.data()) == 1) length = 4;
  else if (inet_pton(AF_INET6, name.c_str(), address.data()) == 1) length = 16;
  Name entry(GENERAL_NAME_new());
  if (!entry) return orvel_core::Err(failure("cannot make a subject alternative name"));
  if (length != 0) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (!ip || !ASN1_OCTET_STRING_set(ip, address.data(), length)) {
      ASN1_OCTET_STRING_free(ip);
      return orvel_core::Err(failure("cannot make an IP address entry"));
    }
    GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, ip);
    return entry;
  }
  for (unsigned char c : name)
    if (c > 0x7f) return orvel_core::Err(error::Error::KeyMaterial{"invalid DNS name: not an IA5 string"});
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (!dns || !ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()))) {
    ASN1_IA5STRING_free(dns);
    return orvel_core::Err(failure("cannot make a DNS name entry"));
  }
  GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns);
  return entry;
}

// The whole of a memory BIO as text.
std::string text_of(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

orvel_core::Result<KeyAndRequest, error::Error> generate(std::string_view hostname) {
  ERR_clear_error();
  const std::string host(hostname);

  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return orvel_core::Err(failure("cannot generate a P-256 key"));

  Names names(GENERAL_NAMES_new());
  if (!names) return orvel_core::Err(failure("cannot make the alternative names"));
  for (const std::string& name : {host, "*." + host}) {
    ORVEL_TRY_ASSIGN(Name entry, alternative_name(name));
    if (!sk_GENERAL_NAME_push(names.get(), entry.get()))
      return orvel_core::Err(failure("cannot make the alternative names"));
    entry.release();
  }

  Request request(X509_REQ_new());
  if (!request) return orvel_core::Err(failure("cannot make a certificate request"));
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (!X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(host.data()),
                                  static_cast<int>(host.size()), -1, 0))
    return orvel_core::Err(failure("cannot set the subject"));
  if (!X509_REQ_set_pubkey(request.get(), key.get())) return orvel_core::Err(failure("cannot set the public key"));

  Extensions extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!extensions || !san || !sk_X509_EXTENSION_push(extensions.get(), san)) {
    X509_EXTENSION_free(san);
    return orvel_core::Err(failure("cannot make the alternative names extension"));
  }
  if (!X509_REQ_add_extensions(request.get(), extensions.get()))
    return orvel_core::Err(failure("cannot request the alternative names"));
  if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0)
    return orvel_core::Err(failure("cannot sign the certificate request"));

  // The key's text passes through memory that is wiped when freed.
  Bio key_bio(BIO_new(BIO_s_secmem()));
  if (!key_bio || !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return orvel_core::Err(failure("cannot encode the private key"));
  Bio request_bio(BIO_new(BIO_s_mem()));
  if (!request_bio || !PEM_write_bio_X509_REQ(request_bio.get(), request.get()))
    return orvel_core::Err(failure("cannot encode the certificate request"));

  return KeyAndRequest{text_of(key_bio.get()), text_of(request_bio.get())};
}

}  // namespace orlun::provision
