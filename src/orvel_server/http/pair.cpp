#include "orvel_server/http/pair.hpp"

#include "orvel_server/http/sign_in.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "orvel_api/mesh_keys.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/list.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/query.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/challenges.hpp"
#include "orvel_server/pairing.hpp"
#include "orvel_server/web/site.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::http {

namespace {

namespace identity = orvel_mesh::identity;

constexpr std::string_view kLoopbackPage = "A page opened on this computer can't add a device: use Tovra's window.";
constexpr std::string_view kNotSaved = "Done, but not saved: Tovra's folder can't be written to.";

pairing::Instant now() { return std::chrono::steady_clock::now(); }

std::optional<std::string> tunnel_host(const tunnel::Status& status) {
  if (const auto* on = std::get_if<tunnel::On>(&status)) return on->host;
  return std::nullopt;
}

Answer gone(std::string_view code) {
  Answer a = web::connect_page(code, true);
  a.status = 410;
  return a;
}

// The connect body when one was sent: the device's name, key and proof.
struct Connecting {
  std::string device;
  std::optional<std::string> key;
  std::optional<std::string> signature;
};

std::optional<Connecting> connecting(const Headers& headers, std::string_view body) {
  if (!is_json(headers) || body.empty()) return Connecting{};
  auto request = orvel_core::json::from_bytes<orvel_api::mesh::ConnectRequest>(body);
  auto proof = orvel_core::json::from_bytes<Proof>(body);
  if (!request || !proof) return std::nullopt;
  auto signature = proof->signature ? std::move(proof->signature) : std::move(request->signature);
  return Connecting{std::move(request->device), std::move(request->key), std::move(signature)};
}

}  // namespace

void json_debug(std::string& out, const PairAnswer& answer) {
  out += "PairAnswer { code: [secret], path: [secret], urls: [";
  out += std::to_string(answer.urls.size());
  out += " secret], expires_in: ";
  out += std::to_string(answer.expires_in);
  out += " }";
}

bool proven(const identity::PublicKey& key, std::optional<std::string_view> server_id, std::string_view code,
            std::optional<std::string_view> host, std::optional<std::string_view> signature) {
  if (!server_id || !host || !signature) return false;
  auto bytes = mesh::join::unbase64(*signature, kLongestSignature);
  if (!bytes) return false;
  return identity::verify(key, identity::pairing_proof(*server_id, code, *host), *bytes);
}

bool acceptable_password(std::string_view password) {
  if (password.size() < kShortestPassword || password.size() > kLongestPassword) return false;
  if (!orvel_text::valid_utf8(password)) return false;
  for (std::size_t i = 0; i < password.size(); ++i) {
    const auto c = static_cast<unsigned char>(password[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < password.size() && static_cast<unsigned char>(password[i + 1]) <= 0x9f) return false;
  }
  return true;
}

boost::asio::awaitable<Answer> pair(std::shared_ptr<const Served> served, Request request) {
  const bool setup_code = query_text(request.target) == "setup=1";
  auth::Basis basis;
  basis.generation = served->auth->generation();

  auto admitted = co_await allow(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  const auto principal = std::get<guard::Principal>(std::move(admitted));

  if (setup_code && !principal.is_local()) co_return empty(403);
  switch (principal.kind) {
    case guard::Principal::Kind::Local:
    case guard::Principal::Kind::Password:
      break;
    case guard::Principal::Kind::Device: {
      const auto kind = served->auth->kind(principal.id);
      if (!kind) co_return error(401, "unauthorized");
      if (*kind == auth::SessionKind::LoopbackCookie) co_return error(403, kLoopbackPage);
      basis.by = principal.id;
      break;
    }
    case guard::Principal::Kind::Peer:
      co_return error(401, "unauthorized");
  }

  auto issued = served->pairing->issue(now(), std::move(basis), setup_code);
  if (issued.code.empty()) co_return empty(500);  // no random source
  const auto tunnel = tunnel_host(served->remote.now());
  PairAnswer answer;
  answer.urls = pairing::urls(served->port, tunnel ? std::optional<std::string_view>(*tunnel) : std::nullopt,
                              served->auth->allowed_hosts(), issued.code);
  answer.path = "/auth/connect/" + issued.code;
  answer.code = std::move(issued.code);
  answer.expires_in = issued.expires_in;
  co_return json(200, answer);
}

boost::asio::awaitable<Answer> connect_form(std::shared_ptr<const Served> served, Request, std::string code) {
  co_return web::connect_page(code, !served->pairing->known(code, now()));
}

boost::asio::awaitable<Answer> connect_post(std::shared_ptr<const Served> served, Request request, std::string code,
                                            SignedIn signed_in) {
  auto body = co_await read(kConnectBodyTime, request.body, kConnectBodyLimit);
  if (auto* refusal = std::get_if<Answer>(&body)) co_return std::move(*refusal);
  const Arrival& arrival = *request.arrival;
  // A form posted from another site would pair that site's visitor.
  if (!is_json(request.headers) && !same_site(*served, request.headers, arrival)) co_return error(403, "origin");
  auto sent = connecting(request.headers, std::get<std::string>(body));
  if (!sent) co_return empty(400);
  const bool html = guard::wants_html(request.headers);

  std::optional<identity::PublicKey> key;
  if (sent->key) {
    if (sent->key->size() > kLongestKeyText) co_return empty(400);
    key = identity::PublicKey::parse(*sent->key);
    if (!key) co_return empty(400);
    // A browser never connects with a device key.
    if (html) co_return empty(400);
    std::optional<std::string_view> host;
    if (auto h = request.headers.get("Host"); h && visible(*h)) host = *h;
    const auto server_id = served->core->id();
    const auto server = server_id ? std::optional<std::string_view>(*server_id) : std::nullopt;
    const auto signature =
        sent->signature ? std::optional<std::string_view>(*sent->signature) : std::nullopt;
    if (!proven(*key, server, code, host, signature)) {
      co_await served->guard->serve_wait();
      co_return error(401, "signature");
    }
  }

  auto basis = served->pairing->redeem(code, now());
  if (!basis) co_return gone(code);

  const std::string name = !sent->device.empty() ? sent->device : browser_name(user_agent(request.headers));
  const auth::SessionKind kind = !html ? auth::SessionKind::Token
                                 : arrival.host.kind == guard::Host::Kind::Local ? auth::SessionKind::LoopbackCookie
                                                                                 : auth::SessionKind::RemoteCookie;
  std::optional<std::pair<std::string, std::string>> rekey;
  if (key) rekey.emplace(orvel_mesh::list::device_id(*key), key->text());
  auto session = served->auth->issue_as(name, kind, *basis, rekey);
  if (!session) {
    if (!session.error().refused) co_return empty(500);
    co_return gone(code);
  }

  served->core->devices_gone(session->dropped);
  if (key) (void)served->core->add_device(name, *key);

  Answer answer = signed_in(*served, request.headers, arrival, *session);
  if (session->device.setup) answer.headers.set("Location", "/auth/setup/" + code);
  co_return answer;
}

boost::asio::awaitable<Answer> setup(std::shared_ptr<const Served> served, Request request, std::string code) {
  if (!pairing::well_formed(code)) co_return empty(404);
  const std::string mark = pairing::setup_mark(code);

  auto admitted = co_await allow(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  const auto principal = std::get<guard::Principal>(std::move(admitted));
  if (principal.kind != guard::Principal::Kind::Device) co_return empty(403);

  if (request.method != "POST") {
    for (const auto& device : served->auth->devices())
      if (device.id == principal.id) co_return device.setup == mark ? web::setup_page(false) : empty(403);
    co_return empty(403);
  }

  if (!same_site(*served, request.headers, *request.arrival)) co_return empty(403);
  auto body = co_await read(kConnectBodyTime, request.body, kConnectBodyLimit);
  if (auto* refusal = std::get_if<Answer>(&body)) co_return std::move(*refusal);
  const std::string password = form_login(std::get<std::string>(body)).password;
  if (!acceptable_password(password)) co_return web::setup_page(true);

  auto outcome = served->auth->setup_password(principal.id, mark, password);
  if (!outcome) co_return error(500, kNotSaved);
  if (!*outcome) co_return empty(403);
  served->pairing->clear();
  served->core->own_devices_gone();
  co_return redirect("/login");
}

}  // namespace orvel_server::http
