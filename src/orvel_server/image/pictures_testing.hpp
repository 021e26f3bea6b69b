#pragma once

// The picture server of tests/servers/pictures.py, in a process of its own,
// with a certificate of the test authority for public-looking names; the
// tests reach it under those names through the client's resolver.

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "orvel_testing/servers.hpp"

namespace orvel_server::image {

class PictureServer {
 public:
  // Names the certificate carries besides localhost.
  static constexpr const char* kNames[] = {"pictures.example.com", "cdn.example.net", "third.example.org"};

  explicit PictureServer(const orvel_testing::TestAuthority& ca);
  ~PictureServer();
  PictureServer(const PictureServer&) = delete;
  PictureServer& operator=(const PictureServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orvel_server::image
