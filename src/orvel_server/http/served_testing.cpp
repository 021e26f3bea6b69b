#include "orvel_server/http/served_testing.hpp"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel_api/bytes.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/streams.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/challenges.hpp"
#include "orvel_server/pairing.hpp"

namespace orvel_server::http::testing {

namespace {
// A body held in memory, handed out in one part.
class Held : public Body::Source {
 public:
  explicit Held(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<Body::Chunk> next(std::chrono::steady_clock::duration) override {
    if (done_ || bytes_.empty()) {
      done_ = true;
      co_return Body::Chunk{Body::Chunk::Kind::End, {}};
    }
    done_ = true;
    co_return Body::Chunk{Body::Chunk::Kind::Data, std::move(bytes_)};
  }

 private:
  std::string bytes_;
  bool done_ = false;
};
}  // namespace

ServedRig::ServedRig() {
  auto served_state = std::make_shared<Served>(Served{
      .hub = nullptr,
      .auth = nullptr,
      .pairing = std::make_shared<pairing::Pairing>(),
      .remote = tunnel::Remote::make(remote_io.get_executor(), 0, dir.path(),
                                     orlun::client::Options{.api_url = "https://127.0.0.1:1",
                                                            .data_dir = dir.path() / "orlun"}),
      .guard = nullptr,
      .core = std::make_shared<mesh::Core>(boost::asio::any_io_executor{}, dir.path(), "1.0.0-test",
                                           mesh::reach::Computer{}, mesh::OffReason::Unsupported),
      .challenges = std::make_shared<mesh::join::Challenges>(),
      .streams = std::make_shared<Streams>(),
      .site = std::nullopt,
      .image = nullptr,
      .version = "1.0.0-test",
      .stop = orvel_core::task::watch<bool>(false).first,
      .port = kPort,
  });
  auto opened = auth::Auth::open(dir.path());
  if (opened) served_state->auth = *opened;
  auto [tx, rx] = orvel_core::task::watch<tunnel::Status>(tunnel::Off{});
  tunnel.emplace(std::move(tx));
  if (served_state->auth) {
    auto guard = guard::Guard::make(served_state->auth, kSecret, kPort, std::move(rx));
    if (guard) served_state->guard = (*guard)->with_mesh(served_state->core);
  }
  served = std::move(served_state);
  auto g = served->guard;
  places = std::make_shared<connections::Places>(
      1024, [g](const guard::Standing& s) { return g && g->stands(s); });
}

Request ServedRig::request(std::string method, std::string target,
                           std::initializer_list<std::pair<const char*, std::string>> headers,
                           std::string body) const {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  bool host = false;
  for (const auto& [name, value] : headers) {
    r.headers.add(name, value);
    host = host || std::string_view(name) == "Host";
  }
  if (!host) r.headers.add("Host", "127.0.0.1:" + std::to_string(kPort));
  if (!body.empty()) r.headers.set("Content-Length", std::to_string(body.size()));
  r.body = Body(std::make_shared<Held>(std::move(body)));
  r.place = places->admit(0, [] {});
  auto decided = served->guard->host(guard::Door::Loopback, r.headers, "");
  r.arrival = Arrival{decided.value_or(guard::Host{}), r.place};
  return r;
}

Request ServedRig::local(std::string method, std::string target,
                         std::initializer_list<std::pair<const char*, std::string>> headers,
                         std::string body) const {
  Request r = request(std::move(method), std::move(target), headers, std::move(body));
  r.headers.set("Authorization", std::string("Bearer ") + kSecret);
  return r;
}

std::string ServedRig::password_header() const {
  std::string pair = "orvel:" + served->auth->password();
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size());
  return "Basic " + orvel_api::bytes::encode(bytes);
}

auth::Session ServedRig::session(auth::SessionKind kind, std::optional<std::string> by, bool password) const {
  auth::Basis basis{std::move(by), std::nullopt, served->auth->generation(), password};
  auto issued = served->auth->issue_as("device", kind, basis, std::nullopt);
  return issued ? std::move(*issued) : auth::Session{};
}

std::string ServedRig::cookie(const auth::Session& session) const {
  return "orvel_session_" + std::to_string(kPort) + "=" + session.token;
}

void ServedRig::break_file() const {
  const auto file = dir.path() / "service-auth.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "x");
}

Answer run(boost::asio::awaitable<Answer> handler) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(handler), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace orvel_server::http::testing
