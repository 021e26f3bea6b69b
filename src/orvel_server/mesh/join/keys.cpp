#include "orvel_server/mesh/join/keys.hpp"

#include "orvel_server/http/helpers.hpp"

namespace orvel_server::mesh::join {

// The device-key code of the link between servers fills each of these;
// until then they answer 503 with an empty body.

boost::asio::awaitable<http::Answer> device_key(std::shared_ptr<const http::Served>, http::Request) {
  co_return http::empty(503);
}
boost::asio::awaitable<http::Answer> challenge(std::shared_ptr<const http::Served>, http::Request) {
  co_return http::empty(503);
}
boost::asio::awaitable<http::Answer> session(std::shared_ptr<const http::Served>, http::Request) {
  co_return http::empty(503);
}

}  // namespace orvel_server::mesh::join
