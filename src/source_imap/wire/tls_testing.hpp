#pragma once

// For tests: the server side of a scripted TLS connection, with blocking
// OpenSSL calls on the scripted server's thread.

#include <openssl/ssl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace source_imap::wire::testing {

// TLS on the accepted socket `fd` with the certificate chain and key, then
// `after` on the session; false when the handshake failed.
inline bool accept_tls(int fd, const std::filesystem::path& chain, const std::filesystem::path& key,
                       const std::function<void(SSL*)>& after) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, chain.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const bool shaken = SSL_accept(ssl) == 1;
  if (shaken) after(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return shaken;
}

// One line from the client with its CRLF; what came before the end when the
// connection ended first.
inline std::string ssl_line(SSL* ssl) {
  std::string line;
  char c = 0;
  while (SSL_read(ssl, &c, 1) == 1) {
    line.push_back(c);
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
  }
  return line;
}

inline void ssl_send(SSL* ssl, std::string_view bytes) {
  if (!bytes.empty()) SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
}

// Everything the client still sends until it closes.
inline std::string ssl_rest(SSL* ssl) {
  std::string out;
  char buf[1024];
  for (;;) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace source_imap::wire::testing
