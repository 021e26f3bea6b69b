#pragma once

// The HTTP/1.1 client of the tunnel service's API: one request at a time on
// a connection of its own, over TLS with the configuration it is given for
// https URLs, directly or through the environment's http:// proxy (a CONNECT
// tunnel for https, the absolute address for http). It has no time limits of
// its own; a call is abandoned by dropping it. Its connections offer only
// "http/1.1", the one protocol it speaks. Headers are never logged: an
// authorization header stays between the request and the service. Beast
// stays in http.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orlun/error.hpp"
#include "orlun/http_proxy.hpp"
#include "orlun/tls.hpp"
#include "orvel_core/result.hpp"

namespace orlun::http {

using error::HttpFailure;

enum class Method : std::uint8_t { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;  // absolute, http or https
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length; its type is a header of the caller's
};

// An answer's status and head, its body still on the connection. Dropping it
// closes the connection.
class Response {
 public:
  struct Open;
  Response(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
           std::unique_ptr<Open> open);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const { return status_; }
  // The first value of a header, by its name in any case.
  std::optional<std::string_view> header(std::string_view name) const;

  // The whole body, once.
  boost::asio::awaitable<orvel_core::Result<std::string, HttpFailure>> body();

 private:
  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<Open> open_;
};

// Copies share one configuration; calls may run at once from any task.
class Client {
 public:
  Client(tls::ClientConfig tls, http_proxy::Proxies proxies);

  // Sends the request and reads the answer's head.
  boost::asio::awaitable<orvel_core::Result<Response, HttpFailure>> send(Request request) const;

  struct Shared;

 private:
  std::shared_ptr<const Shared> shared_;
};

}  // namespace orlun::http
