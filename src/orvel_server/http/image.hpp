#pragma once

// The image proxy's route: a remote picture fetched by the service and
// handed back from its own origin.
//
//   GET /api/image?url=LINK   image_get

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::http {

// The picture with its recognised type, or 404 with an empty body for
// anything that is not one: the asker learns nothing more.
boost::asio::awaitable<Answer> image_get(std::shared_ptr<const Served> served, Request request);

}  // namespace orvel_server::http
