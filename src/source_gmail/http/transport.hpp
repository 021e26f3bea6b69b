#pragma once

// The HTTP client under the Gmail API client: one connection pool per
// account, HTTP/2 where the server agrees. Kept behind this interface so no
// transport header reaches the callers, and so tests can stand in for it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"

namespace source_gmail::http {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<orvel_core::SecretText> bearer;  // sent as "Authorization: Bearer ..."
  // Sent as "Authorization: " and this value (a scheme and its credentials)
  // when there is no bearer.
  std::optional<orvel_core::SecretText> authorization;
  std::optional<std::string> body;
  std::uint64_t answer_limit = 0;  // bodies longer than this are cut off and flagged
  std::optional<std::chrono::milliseconds> timeout;  // default 30 s
};

struct HttpAnswer {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool over_limit = false;  // the body was longer than the request's limit
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why no HTTP answer arrived.
struct TransportFailure {
  enum class Kind : std::uint8_t { Timeout, Connect, Tls, Refused, Other };
  Kind kind = Kind::Other;
  bool sent = false;  // the request may have reached the server
  std::string detail;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual boost::asio::awaitable<orvel_core::Result<HttpAnswer, TransportFailure>> send(HttpRequest request) = 0;
};

}  // namespace source_gmail::http
