#include "orvel_server/guard/guard.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel_server/auth/auth.hpp"
#include "orvel_server/guard/credentials.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/secrets.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_server::guard {

namespace {

std::string_view before_colon(std::string_view text) { return text.substr(0, text.find(':')); }

constexpr std::string_view kProxyHeaders[] = {"x-forwarded-for", "x-forwarded-host", "forwarded", "via"};

}  // namespace

bool forwarded(const http::Headers& headers) {
  for (auto name : kProxyHeaders)
    if (headers.has(name)) return true;
  return false;
}

bool wants_html(const http::Headers& headers) {
  for (auto v : headers.all("accept"))
    if (header_text(v) && v.find("text/html") != std::string_view::npos) return true;
  return false;
}

orvel_core::Result<std::shared_ptr<Guard>, IoError> Guard::make(std::shared_ptr<auth::Auth> auth, std::string secret,
                                                               std::uint16_t port,
                                                               orvel_core::task::WatchReceiver<tunnel::Status> tunnel) {
  auto key = secrets::random_bytes(32);
  if (!key) return orvel_core::Err(IoError::of(std::errc::io_error, "no random source"));
  auto tag = secrets::hmac_sha256(*key, secret);
  return std::shared_ptr<Guard>(new Guard(std::move(auth), std::move(tag), std::move(*key), port, std::move(tunnel),
                                          std::make_shared<Gate>(), nullptr));
}

Guard::Guard(std::shared_ptr<auth::Auth> auth, std::string tag, std::string key, std::uint16_t port,
             orvel_core::task::WatchReceiver<tunnel::Status> tunnel, std::shared_ptr<Gate> gate,
             std::shared_ptr<mesh::Core> mesh)
    : auth_(std::move(auth)),
      tag_(std::move(tag)),
      key_(std::move(key)),
      port_(port),
      tunnel_(std::move(tunnel)),
      gate_(std::move(gate)),
      mesh_(std::move(mesh)) {}

std::shared_ptr<Guard> Guard::with_mesh(std::shared_ptr<mesh::Core> mesh) const {
  return std::shared_ptr<Guard>(new Guard(auth_, tag_, key_, port_, tunnel_, gate_, std::move(mesh)));
}

std::optional<std::string> Guard::tunnel_host() const {
  auto status = tunnel_.borrow();
  if (auto* on = std::get_if<tunnel::On>(&status)) return on->host;
  return std::nullopt;
}

std::optional<Host> Guard::host(Door door, const http::Headers& headers, std::string_view target_authority) const {
  auto values = headers.all("host");
  if (values.size() != 1 || !header_text(values[0])) return std::nullopt;
  auto named = Authority::parse(values[0]);
  if (!named) return std::nullopt;
  if (!target_authority.empty()) {
    auto target = Authority::parse(target_authority);
    if (!target || target->host != named->host || target->port != named->port) return std::nullopt;
  }
  switch (door) {
    case Door::Tunnel: {
      auto name = tunnel_host();
      if (name && orvel_text::ascii_iequals(named->host, *name) && (!named->port || *named->port == 443))
        return Host{Host::Kind::Tunnel, named->text()};
      return std::nullopt;
    }
    case Door::Mesh:
      if (mesh_ && mesh_->listens_at(named->host, named->port)) return Host{Host::Kind::Mesh, named->text()};
      return std::nullopt;
    case Door::Loopback:
      break;
  }
  if (named->host != "127.0.0.1") {
    if (auth_->allows_host(named->host)) return Host{Host::Kind::Allowed, named->text()};
    return std::nullopt;
  }
  if (named->port != port_) return std::nullopt;
  auto proxied = headers.all("x-forwarded-host");
  if (proxied.empty()) return Host{Host::Kind::Local, named->text()};
  if (proxied.size() != 1 || !header_text(proxied[0])) return std::nullopt;
  auto via = Authority::parse(proxied[0]);
  if (!via || !auth_->allows_host(via->host)) return std::nullopt;
  return Host{Host::Kind::Allowed, via->text()};
}

bool Guard::secure(const Host& host, const http::Headers& headers) const {
  switch (host.kind) {
    case Host::Kind::Local:
      return false;
    case Host::Kind::Tunnel:
    case Host::Kind::Mesh:
      return true;
    case Host::Kind::Allowed: {
      auto proto = headers.all("x-forwarded-proto");
      return proto.size() == 1 && proto[0] == "https";
    }
  }
  return false;
}

bool Guard::credential_transport(const Host& host, const http::Headers& headers) const {
  if (host.kind == Host::Kind::Local) return !forwarded(headers) && !headers.has("x-forwarded-proto");
  return secure(host, headers);
}

bool Guard::origin_ok(const http::Headers& headers, const Host& host, bool secure) const {
  auto origins = headers.all("origin");
  if (origins.size() != 1 || !header_text(origins[0])) return false;
  std::string expected = secure ? "https://" : "http://";
  expected += host.text;
  return orvel_text::ascii_iequals(origins[0], expected);
}

std::variant<Principal, Denial> Guard::who(std::string_view method, const http::Headers& headers, const Host& host,
                                           bool strict) const {
  auto authorizations = headers.all("authorization");
  auto cookies = headers.all("cookie");
  for (auto v : authorizations)
    if (v.size() > kCredentialLimit) return Denial::Refused;
  for (auto v : cookies)
    if (v.size() > kCredentialLimit) return Denial::Refused;
  const bool is_secure = secure(host, headers);

  auto origin_step = [&](Principal p) -> std::variant<Principal, Denial> {
    if (!strict && (method == "GET" || method == "HEAD")) return p;
    if (!origin_ok(headers, host, is_secure)) return Denial::CrossSite;
    return p;
  };

  if (!authorizations.empty()) {
    if (authorizations.size() != 1 || !header_text(authorizations[0])) return Denial::Refused;
    auto credentials = parse_authorization(authorizations[0]);
    if (!credentials) return Denial::Refused;
    std::optional<Principal> found;
    if (auto* basic = std::get_if<Basic>(&*credentials)) {
      if (host.kind == Host::Kind::Mesh) return Denial::Refused;
      if (!auth_->check_password(basic->user, basic->password)) return Denial::WrongPassword;
      found = Principal::password();
    } else {
      const auto& token = std::get<Bearer>(*credentials).token;
      if (secrets::same_bytes(secrets::hmac_sha256(key_, token), tag_)) {
        if (host.kind != Host::Kind::Local || forwarded(headers)) return Denial::Refused;
        found = Principal::local();
      } else if (auto device = auth_->verify(token, auth::SessionKind::Token)) {
        found = Principal::device(device->id);
      } else {
        return Denial::Refused;
      }
    }
    if (cookies.empty()) return *found;
    return origin_step(std::move(*found));
  }

  if (host.kind == Host::Kind::Mesh) return Denial::Refused;
  const auto name = cookie_name(host, is_secure);
  std::optional<std::string_view> value;
  for (auto header : cookies) {
    if (!header_text(header)) return Denial::Refused;
    std::string_view rest = header;
    while (true) {
      auto semi = rest.find(';');
      auto piece = rest.substr(0, semi);
      if (auto eq = piece.find('='); eq != std::string_view::npos) {
        if (trim_blanks(piece.substr(0, eq)) == name) {
          if (value) return Denial::Refused;  // the cookie twice
          value = trim_blanks(piece.substr(eq + 1));
        }
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  if (!value) return Denial::Refused;
  auto kind = host.kind == Host::Kind::Local ? auth::SessionKind::LoopbackCookie : auth::SessionKind::RemoteCookie;
  auto device = auth_->verify(*value, kind);
  if (!device) return Denial::Refused;
  return origin_step(Principal::device(device->id));
}

boost::asio::awaitable<std::variant<Admitted, Denial>> Guard::principal(std::string method,
                                                                        const http::Headers& headers, Host host,
                                                                        bool strict) const {
  const auto generation = auth_->generation();
  auto decided = who(method, headers, host, strict);
  if (auto* p = std::get_if<Principal>(&decided)) co_return Admitted{std::move(*p), generation};
  const auto denial = std::get<Denial>(decided);
  if (denial == Denial::WrongPassword) co_await serve_wait();
  co_return denial;
}

boost::asio::awaitable<void> Guard::serve_wait() const {
  const auto delay = auth_->note_failure();
  if (delay <= std::chrono::milliseconds::zero()) co_return;
  // Only a bounded number of failed sign-ins sleep; the rest are answered at once.
  int free = gate_->free.load();
  do {
    if (free <= 0) co_return;
  } while (!gate_->free.compare_exchange_weak(free, free - 1));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  gate_->free.fetch_add(1);
}

bool Guard::answers(const Host& host) const {
  switch (host.kind) {
    case Host::Kind::Local:
      return true;
    case Host::Kind::Allowed:
      return auth_->allows_host(before_colon(host.text));
    case Host::Kind::Mesh: {
      auto a = Authority::parse(host.text);
      return a && mesh_ && mesh_->listens_at(a->host, a->port);
    }
    case Host::Kind::Tunnel: {
      auto status = tunnel_.borrow();
      if (auto* on = std::get_if<tunnel::On>(&status)) return orvel_text::ascii_iequals(before_colon(host.text), on->host);
      if (std::holds_alternative<tunnel::SettingUp>(status) || std::holds_alternative<tunnel::Connecting>(status))
        return auth_->remote();
      return false;
    }
  }
  return false;
}

bool Guard::stands(const Standing& standing) const {
  const auto& p = standing.principal;
  bool principal_stands = false;
  switch (p.kind) {
    case Principal::Kind::Local:
      principal_stands = true;
      break;
    case Principal::Kind::Password:
      principal_stands = auth_->generation() == standing.generation;
      break;
    case Principal::Kind::Device:
      principal_stands = auth_->stands(standing.generation, p.id);
      break;
    case Principal::Kind::Peer:
      principal_stands = mesh_ && mesh_->is_member(p.id);
      break;
  }
  return principal_stands && answers(standing.host);
}

}  // namespace orvel_server::guard
