#pragma once

// The router of the local service: every route by method and path, the web
// application as the fallback, and the outer layer around them all, which
// decides for whom each request is addressed and finishes every answer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::http {

using RouteHandler =
    std::function<boost::asio::awaitable<Answer>(std::shared_ptr<const Served>, Request, std::string)>;

struct Route {
  std::string method;   // a GET route also takes HEAD
  // "/api/files/{}": the one segment in place of "{}", percent-decoded, is
  // the handler's parameter (a segment that does not decode is answered 400).
  std::string pattern;
  RouteHandler handler;
};

// Every route of the service.
std::vector<Route> routes();

// The front door around every route: the connection's place (500 without
// one), the host the guard accepts (421 otherwise), the transport that
// credentials may travel on (403), the route's limit on the declared body
// (413); then `rest` with the request's arrival, its unexpected failures
// answered 500, and every answer finished by `answered`.
boost::asio::awaitable<Answer> outer(std::shared_ptr<const Served> served, Request request, const Handler& rest);

// The router over `served`, wrapped in the outer layer.
Handler router(std::shared_ptr<const Served> served);
Handler router(std::shared_ptr<const Served> served, std::vector<Route> table);

// The authority of an absolute request target ("http://host:port/path"),
// empty for the usual origin form.
std::string_view target_authority(std::string_view target);

}  // namespace orvel_server::http
