#include "orvel_server/http/sign_in.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include "orvel_core/json/json.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/remote.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/pairing.hpp"
#include "orvel_server/web/site.hpp"

namespace orvel_server::http {

namespace {

constexpr std::chrono::seconds kSignInBodyTime{10};
constexpr std::size_t kSignInBodyLimit = 8192;

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (folded(a[i]) != folded(b[i])) return false;
  return true;
}

// A Set-Cookie value must hold no control character but a tab.
bool header_safe(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Answer with_cookie(Answer answer, std::string_view cookie) {
  answer.headers.add("Set-Cookie", cookie);
  return answer;
}

// The refusal of a sign-in: the page again for a browser, JSON otherwise.
Answer not_signed_in(const Headers& headers) {
  if (!guard::wants_html(headers)) return error(401, "unauthorized");
  Answer page = web::login_page(true);
  page.status = 401;
  return page;
}

// The session a sign-in makes: a cookie for a browser, whose kind follows the
// address the request came to, and a token for anything else.
auth::SessionKind kind_for(const Headers& headers, const guard::Host& host) {
  if (!guard::wants_html(headers)) return auth::SessionKind::Token;
  return host.kind == guard::Host::Kind::Local ? auth::SessionKind::LoopbackCookie : auth::SessionKind::RemoteCookie;
}

}  // namespace

void json_debug(std::string& out, const LoginBody& b) {
  out += "LoginBody { username: ";
  orvel_core::json::debug(out, b.username);
  out += ", password: [secret], device: ";
  orvel_core::json::debug(out, b.device);
  out += " }";
}

void json_debug(std::string& out, const TokenAnswer& a) {
  out += "TokenAnswer { token: [secret], expires: ";
  orvel_core::json::debug(out, a.expires);
  out += ", device: ";
  orvel_core::json::debug(out, a.device);
  out += " }";
}

bool same_site(const Served& served, const Headers& headers, const Arrival& arrival) {
  if (headers.has("origin") &&
      !served.guard->origin_ok(headers, arrival.host, served.guard->secure(arrival.host, headers)))
    return false;
  const auto fetch_site = headers.get("sec-fetch-site");
  if (!fetch_site) return true;
  // An unreadable value counts as none.
  if (!visible(*fetch_site)) return true;
  return same_letters(*fetch_site, "none") || same_letters(*fetch_site, "same-origin");
}

Answer signed_in(const Served& served, const Headers& headers, const Arrival& arrival, const auth::Session& session) {
  if (arrival.place) {
    const guard::Standing standing{guard::Principal::device(session.device.id), arrival.host,
                                   served.auth->generation()};
    arrival.place->signed_in(standing);
  }
  if (session.device.kind == auth::SessionKind::Token)
    return json(200, TokenAnswer{session.token, session.expires_s, session.device});
  const bool secure = served.guard->secure(arrival.host, headers);
  const std::string cookie = auth::set_cookie(guard::cookie_name(arrival.host, secure), session, secure);
  if (!header_safe(cookie)) return empty(500);
  return with_cookie(redirect("/"), cookie);
}

boost::asio::awaitable<Answer> login_form(std::shared_ptr<const Served> served, Request request) {
  const std::string_view method = request.method;
  auto admitted = co_await allow(*served, method, request.headers, *request.arrival);
  // A caller already admitted has nothing to sign in to; any refusal is
  // answered with the page.
  if (std::holds_alternative<guard::Principal>(admitted)) co_return redirect("/");
  co_return web::login_page(false);
}

boost::asio::awaitable<Answer> login_post(std::shared_ptr<const Served> served, Request request) {
  auto body = co_await read(kSignInBodyTime, request.body, kSignInBodyLimit);
  if (auto* failed = std::get_if<Answer>(&body)) co_return std::move(*failed);
  const auto& text = std::get<std::string>(body);
  const auto& headers = request.headers;
  const auto& arrival = *request.arrival;

  LoginBody given;
  if (is_json(headers)) {
    auto read_body = orvel_core::json::from_text<LoginBody>(text);
    if (!read_body) co_return empty(400);
    given = std::move(*read_body);
  } else {
    // A form can be posted by any page the browser shows: only our own may.
    if (!same_site(*served, headers, arrival)) co_return error(403, "origin");
    auto form = form_login(text);
    given = LoginBody{std::move(form.username), std::move(form.password), std::move(form.device)};
  }

  const auto basis = served->auth->check_password(given.username, given.password);
  if (!basis) {
    co_await served->guard->serve_wait();
    co_return not_signed_in(headers);
  }
  const std::string name = given.device.empty() ? browser_name(user_agent(headers)) : given.device;
  auto issued = served->auth->issue_as(name, kind_for(headers, arrival.host), *basis, std::nullopt);
  if (!issued) {
    // Refused: the password changed since it was checked.
    if (issued.error().refused) co_return not_signed_in(headers);
    co_return empty(500);
  }
  served->core->devices_gone(issued->dropped);
  co_return signed_in(*served, headers, arrival, *issued);
}

boost::asio::awaitable<Answer> logout(std::shared_ptr<const Served> served, Request request) {
  const std::string_view method = request.method;
  auto admitted = co_await allow(*served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  const auto& principal = std::get<guard::Principal>(admitted);
  const auto& headers = request.headers;

  bool unsaved = false;
  // Only a device session has a session to end; the local application and a
  // caller with the password as credentials end nothing.
  if (principal.kind == guard::Principal::Kind::Device) {
    auto revoked = served->auth->revoke(principal.id);
    served->pairing->forget(revoked.ids);
    served->core->devices_gone(revoked.ids);
    unsaved = revoked.unsaved.has_value();
  }

  const auto& host = request.arrival->host;
  const bool secure = served->guard->secure(host, headers);
  std::string cookie = guard::cookie_name(host, secure) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
  if (secure) cookie += "; Secure";
  if (!header_safe(cookie)) co_return empty(500);
  if (guard::wants_html(headers)) co_return with_cookie(redirect("/login"), cookie);
  if (unsaved) co_return with_cookie(error(500, kDoneNotSaved), cookie);
  co_return with_cookie(empty(204), cookie);
}

}  // namespace orvel_server::http
