#include "orvel_server/tunnel/remote.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "orlun/tunnel/tunnel.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_server/owner_file.hpp"
#include "orvel_server/secrets.hpp"

namespace orvel_server::tunnel {

namespace fs = std::filesystem;
namespace task = orvel_core::task;
using orlun::error::Error;

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kLabelLength = 16;

bool is_label(std::string_view text) {
  if (text.size() != kLabelLength) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<std::string> read_label(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return kept_label(text.view());
}

// Sixteen characters of the alphabet, each from one random byte below 252
// (a multiple of 36, so every character is as likely as any other).
std::optional<std::string> new_label() {
  std::string label;
  while (label.size() < kLabelLength) {
    auto bytes = secrets::random_bytes(kLabelLength);
    if (!bytes) return std::nullopt;
    for (unsigned char b : *bytes) {
      if (b >= 252) continue;
      label.push_back(kAlphabet[b % kAlphabet.size()]);
      if (label.size() == kLabelLength) break;
    }
  }
  return label;
}

// Written whole and owner-only, over a stale temporary file of this
// process if one was left.
bool save_label(const fs::path& dir, std::string_view label) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  const fs::path tmp = dir / (std::string(kRouteFile) + ".tmp-" + std::to_string(::getpid()));
  ::unlink(tmp.c_str());
  return write_owner_only(tmp, dir / kRouteFile, label).has_value();
}

bool is_off_or_failed(const Status& s) { return std::holds_alternative<Off>(s) || std::holds_alternative<Failed>(s); }

// The task's own state; it owns the receiving end of the switches and the
// writing end of the status.
struct Task {
  task::UnboundedReceiver<bool> control;
  task::WatchSender<Status> status;
  std::shared_ptr<const orlun::client::Client> client;
  std::uint16_t port = 0;
  fs::path profile_dir;

  void publish(Status s) {
    status.send_if_modified([&](Status& now) {
      if (now == s) return false;
      now = std::move(s);
      return true;
    });
  }
};

asio::awaitable<orvel_core::Result<orlun::identity::Identity, Error>> provision(
    std::shared_ptr<const orlun::client::Client> client) {
  co_return co_await client->ensure(std::string(kTunnelProfile));
}

// The attempt's end for a tunnel whose supervision ended this way.
Ended ended_with(const orvel_core::Result<void, Error>& end) {
  if (!end) return Fatal{std::string(stopped(end.error()))};
  return Retry{kUnreachable};
}

// While the tunnel runs: its own reconnections show as Connecting and On;
// the attempt ends on a switch or when the tunnel's supervision ends.
asio::awaitable<Ended> watch_tunnel(Task& t, orlun::tunnel::Tunnel& tunnel, std::string host) {
  auto status = tunnel.status();
  bool look = true;  // the phase it has reached already counts
  for (;;) {
    if (!look) {
      auto woke = co_await task::select(task::recv(t.control), task::changed(status));
      if (woke.index() == 0) {
        auto m = std::get<0>(std::move(woke));
        if (!m) co_return Closed{};
        if (!*m) co_return Disabled{};
        continue;
      }
      if (!std::get<1>(woke)) {
        // The tunnel's side is gone: its supervision has ended.
        auto end = co_await tunnel.wait();
        co_return ended_with(end);
      }
    }
    look = false;
    const auto now = status.borrow_and_update();
    using orlun::tunnel::Phase;
    switch (now.phase) {
      case Phase::Attached:
        t.publish(On{host});
        break;
      case Phase::Stopped: {
        auto end = co_await tunnel.wait();
        co_return ended_with(end);
      }
      case Phase::NoRoutes:
      case Phase::Connecting:
      case Phase::Reconnecting:
        t.publish(Connecting{now.last_error ? std::optional<std::string>(kUnreachable) : std::nullopt});
        break;
    }
  }
}

asio::awaitable<Ended> attempt(Task& t, std::optional<std::string> previous) {
  if (!std::holds_alternative<SettingUp>(t.status.borrow())) t.publish(Connecting{previous});
  auto label = route(t.profile_dir);
  if (!label) co_return Fatal{std::string(label.error())};

  auto saved = t.client->get(kTunnelProfile);
  if (!saved) co_return ended_by(saved.error());
  std::optional<orlun::identity::Identity> identity = std::move(*saved);
  if (!identity) {
    t.publish(SettingUp{previous});
    auto ex = co_await asio::this_coro::executor;
    auto road = task::spawn(ex, provision(t.client));
    const auto deadline = task::Clock::now() + kProvisionLimit;
    while (!identity) {
      auto woke = co_await task::select(task::join(road), task::recv(t.control), task::sleep_until(deadline));
      if (woke.index() == 1) {
        auto m = std::get<1>(std::move(woke));
        if (m && *m) continue;  // already on its way
        // Dropped where it stands: the next attempt resumes it from the
        // pending files.
        road.abort();
        if (!m) co_return Closed{};
        co_return Disabled{};
      }
      if (woke.index() == 2) {
        road.abort();
        co_return Retry{kSlowCertificate};
      }
      auto joined = std::get<0>(std::move(woke));
      if (!joined) co_return Retry{kUnreachable};
      if (!*joined) co_return ended_by(joined->error());
      identity = std::move(**joined);
    }
    t.publish(Connecting{});
  }

  orlun::protocol::routes::RouteMap routes;
  routes.emplace(*label, orlun::protocol::routes::Route{"127.0.0.1:" + std::to_string(t.port), std::nullopt});
  auto connected = co_await t.client->connect(std::string(kTunnelProfile), std::move(routes));
  if (!connected) co_return ended_by(connected.error());
  auto tunnel = std::move(*connected);
  const std::string host = *label + "." + identity->hostname;
  auto ended = co_await watch_tunnel(t, tunnel, host);

  // Dropping it tells it to stop; it is given a moment to say so.
  auto status = tunnel.status();
  { auto dropped = std::move(tunnel); }
  const auto deadline = task::Clock::now() + kStoppedWait;
  while (status.borrow_and_update().phase != orlun::tunnel::Phase::Stopped) {
    auto woke = co_await task::select(task::changed(status), task::sleep_until(deadline));
    if (woke.index() == 1 || !std::get<0>(woke)) break;
  }
  co_return ended;
}

// On until switched off or failed; false once every handle is gone.
asio::awaitable<bool> serve(Task& t) {
  auto delay = kFirstDelay;
  std::optional<std::string> previous;
  for (;;) {
    auto ended = co_await attempt(t, std::exchange(previous, std::nullopt));
    if (std::holds_alternative<Disabled>(ended)) {
      t.publish(Off{});
      co_return true;
    }
    if (std::holds_alternative<Closed>(ended)) co_return false;
    if (auto* f = std::get_if<Fatal>(&ended)) {
      t.publish(Failed{std::move(f->text)});
      co_return true;
    }
    const std::string text(std::get<Retry>(ended).text);
    previous = text;
    t.status.send_if_modified([&](Status& now) {
      if (auto* s = std::get_if<SettingUp>(&now)) {
        s->detail = text;
      } else if (auto* c = std::get_if<Connecting>(&now)) {
        c->detail = text;
      } else {
        now = Connecting{text};
      }
      return true;
    });
    auto woke = co_await task::select(task::recv(t.control), task::sleep_for(delay));
    if (woke.index() == 1) {
      delay = next_delay(delay);
      continue;
    }
    auto m = std::get<0>(std::move(woke));
    if (!m) co_return false;
    if (!*m) {
      t.publish(Off{});
      co_return true;
    }
    // Switched on again: the next attempt now, with the same delay after it.
  }
}

asio::awaitable<void> run(Task t) {
  for (;;) {
    auto m = co_await t.control.async_recv();
    if (!m) co_return;
    if (!*m) continue;
    if (!co_await serve(t)) co_return;
  }
}

}  // namespace

std::optional<std::string_view> fatal(const Error& e) {
  const auto& v = e.v();
  if (const auto* api = std::get_if<Error::Api>(&v)) {
    if (api->status == 401 || api->status == 403) return kTokenRefused;
    return std::nullopt;
  }
  if (const auto* attach = std::get_if<Error::Attach>(&v)) {
    if (attach->reason == "bad_token") return kTokenRefused;
    if (attach->reason == "cert_not_ready") return kCertificateNotReady;
    return std::nullopt;
  }
  if (e.is<Error::InvalidData>()) return kUnreadable;
  if (e.is<Error::Certificate>()) return kNotIssued;
  if (const auto* other = std::get_if<Error::Other>(&v)) {
    if (other->text.find("proxy") != std::string::npos) return kProxy;
    return std::nullopt;
  }
  if (e.is<Error::KeyMaterial>()) return kUnusable;
  return std::nullopt;
}

std::string_view retry_text(const Error& e) {
  if (e.is<Error::Io>()) return kNotSaved;
  if (const auto* api = std::get_if<Error::Api>(&e.v())) {
    if (api->status == 429) return kAskedToWait;
    if (api->status >= 400 && api->status <= 499) return kRefused;
  }
  return kUnreachable;
}

std::string_view stopped(const Error& e) { return fatal(e).value_or(kNoReconnect); }

Ended ended_by(const Error& e) {
  if (auto text = fatal(e)) return Fatal{std::string(*text)};
  return Retry{retry_text(e)};
}

std::chrono::seconds next_delay(std::chrono::seconds delay) { return std::min(delay * 2, kLongestDelay); }

std::optional<std::string> kept_label(std::string_view text) {
  if (!is_label(text)) return std::nullopt;
  return std::string(text);
}

orvel_core::Result<std::string, std::string_view> route(const fs::path& profile_dir) {
  if (auto kept = read_label(profile_dir / kRouteFile)) return std::move(*kept);
  auto label = new_label();
  if (!label) return orvel_core::Err(kNoAddress);
  if (!save_label(profile_dir, *label)) return orvel_core::Err(kAddressNotSaved);
  return std::move(*label);
}

struct Remote::State {
  task::UnboundedSender<bool> control;
  task::WatchReceiver<Status> status;
};

Remote Remote::make(asio::any_io_executor runtime, std::uint16_t port, fs::path profile_dir,
                    orlun::client::Options client) {
  auto [control_tx, control_rx] = task::unbounded_channel<bool>();
  auto [status_tx, status_rx] = task::watch<Status>(Off{});
  Task t{std::move(control_rx), std::move(status_tx),
         std::make_shared<const orlun::client::Client>(orlun::client::Client::make(std::move(client))), port,
         std::move(profile_dir)};
  // Nobody joins it: it ends when the last handle is gone.
  (void)task::spawn(runtime, run(std::move(t)));
  return Remote(std::make_shared<State>(State{std::move(control_tx), std::move(status_rx)}));
}

void Remote::enable() { (void)state_->control.send(true); }

void Remote::disable() { (void)state_->control.send(false); }

asio::awaitable<void> Remote::stop(std::chrono::milliseconds limit) {
  disable();
  auto status = state_->status;
  const auto deadline = task::Clock::now() + limit;
  while (!is_off_or_failed(status.borrow_and_update())) {
    auto woke = co_await task::select(task::changed(status), task::sleep_until(deadline));
    if (woke.index() == 1 || !std::get<0>(woke)) break;
  }
}

task::WatchReceiver<Status> Remote::status() const { return state_->status; }

}  // namespace orvel_server::tunnel
