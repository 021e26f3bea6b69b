#pragma once

// The service password for the desktop application: shown, so that the
// person can sign in elsewhere with it, and replaced by a new random one,
// which signs out every browser, program and device at once.
//
//   GET  /api/password   password_get   the local application
//   POST /api/password   password_set   the local application

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::http {

// The answer of GET /api/password.
struct PasswordAnswer {
  std::string username;  // always "orvel"
  std::string password;
};
ORVEL_RECORD(PasswordAnswer, username, password)
// The debug text hides the password.
void json_debug(std::string& out, const PasswordAnswer& a);

// The answer of POST /api/password.
struct NewPassword {
  std::string password;
};
ORVEL_RECORD(NewPassword, password)
void json_debug(std::string& out, const NewPassword& a);

boost::asio::awaitable<Answer> password_get(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> password_set(std::shared_ptr<const Served> served, Request request);

}  // namespace orvel_server::http
