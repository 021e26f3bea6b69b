#pragma once

// The routes by which a device signs in with its mesh device key: a
// signed-in device registers its key, a device that holds a registered key
// asks for a challenge, and one that signed its challenge gets a session.
// Each reads its own JSON body and makes its own checks.
//
//   POST /api/devices/key      device_key
//   POST /auth/key/challenge   challenge
//   POST /auth/key/session     session

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::mesh::join {

boost::asio::awaitable<http::Answer> device_key(std::shared_ptr<const http::Served> served, http::Request request);
boost::asio::awaitable<http::Answer> challenge(std::shared_ptr<const http::Served> served, http::Request request);
boost::asio::awaitable<http::Answer> session(std::shared_ptr<const http::Served> served, http::Request request);

}  // namespace orvel_server::mesh::join
