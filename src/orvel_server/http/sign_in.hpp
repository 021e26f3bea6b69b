#pragma once

// Signing in with the service password and signing out: a browser gets a
// session cookie, any other program a bearer token; each session is a device
// record of the password file.
//
//   GET  /login         login_form
//   GET  /auth/login    login_form
//   POST /login         login_post   (no admission: the password is the gate)
//   POST /auth/login    login_post
//   POST /auth/logout   logout       any admitted caller

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::http {

// A JSON sign-in body; missing members are empty. The array form of the
// three values in this order is also read.
struct LoginBody {
  std::string username;
  std::string password;
  std::string device;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"username", {}, orvel_core::json::Presence::Defaulted},
      {"password", {}, orvel_core::json::Presence::Defaulted},
      {"device", {}, orvel_core::json::Presence::Defaulted},
  };
};
ORVEL_RECORD(LoginBody, username, password, device)
// The debug text hides the password.
void json_debug(std::string& out, const LoginBody& b);

// The answer of a sign-in for a token.
struct TokenAnswer {
  std::string token;
  std::uint64_t expires = 0;
  auth::Device device;
};
ORVEL_RECORD(TokenAnswer, token, expires, device)
// The debug text hides the token.
void json_debug(std::string& out, const TokenAnswer& a);

// Whether a request comes from the service's own pages: an Origin header, when
// there is one, that the guard accepts, and a sec-fetch-site header, when
// there is one, saying "none" or "same-origin".
bool same_site(const Served& served, const Headers& headers, const Arrival& arrival);

// Marks the request's connection as signed in with the new session and makes
// the answer: the token as JSON, or for a cookie a redirect to "/" setting it.
Answer signed_in(const Served& served, const Headers& headers, const Arrival& arrival, const auth::Session& session);

boost::asio::awaitable<Answer> login_form(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> login_post(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> logout(std::shared_ptr<const Served> served, Request request);

}  // namespace orvel_server::http
