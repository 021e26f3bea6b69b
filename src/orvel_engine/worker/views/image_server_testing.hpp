#pragma once

// An HTTPS server on 127.0.0.1 for the image download tests, signed by a
// test authority: each path answers from a table, one request per
// connection, on a thread of its own. The TLS and HTTP exchange is compiled
// once, in image_server_testing.cpp, not in every test file that uses it.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orvel_testing/servers.hpp"

namespace orvel_engine::worker::image_testing {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

class ImageServer {
 public:
  explicit ImageServer(const orvel_testing::TestAuthority& ca);
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  // Whether it listens with the authority's certificate.
  bool ok() const;
  std::string url(std::string_view path) const;
  // What `path` answers from now on; a path without a route is not found.
  void route(std::string path, std::function<Response()> answer);
  // How many requests asked for `path`.
  int asked(const std::string& path);

  static Response status(boost::beast::http::status s, std::string body = {});
  static Response redirect(std::string location,
                           boost::beast::http::status s = boost::beast::http::status::found);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvel_engine::worker::image_testing
