// Beast over asio::ssl for the calls to other servers, kept to this one file.

#include "orvel_server/mesh/peers/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>

#include "orvel_text/ascii.hpp"

namespace orvel_server::mesh::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;
using Endpoint = asio::ip::tcp::endpoint;

namespace {

// One TLS connection to a server. The configuration is held for as long as
// the stream that uses its context.
struct Connection {
  Connection(const asio::any_io_executor& executor, tls::ClientConfig config)
      : tls(std::move(config)), stream(executor, tls.context()) {}

  tls::ClientConfig tls;
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
};

// Where a call goes, from its URL.
struct Place {
  Endpoint endpoint;
  std::string authority;  // the Host header: the address as written, and the port when given
  std::string target;     // the path and query
};

std::optional<Place> place_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https || u.has_userinfo()) return std::nullopt;
  Place place;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      place.endpoint.address(asio::ip::address_v4(u.host_ipv4_address().to_bytes()));
      break;
    case boost::urls::host_type::ipv6:
      place.endpoint.address(asio::ip::address_v6(u.host_ipv6_address().to_bytes()));
      break;
    default:
      return std::nullopt;
  }
  std::uint16_t port = 443;
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return std::nullopt;
    port = u.port_number();
  }
  place.endpoint.port(port);
  const std::string_view authority = u.encoded_host_and_port();
  const std::string_view path = u.encoded_path();
  place.authority.assign(authority);
  place.target = path.empty() ? "/" : std::string(path);
  if (u.has_query()) {
    const std::string_view query = u.encoded_query();
    place.target += '?';
    place.target += query;
  }
  return place;
}

// Whether a header can be sent as given: a token for a name, and a value
// without line breaks or other control characters but tab.
bool sendable(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
      return false;
  }
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

bhttp::verb verb_of(Method m) {
  switch (m) {
    case Method::Post:
      return bhttp::verb::post;
    case Method::Delete:
      return bhttp::verb::delete_;
    case Method::Get:
      break;
  }
  return bhttp::verb::get;
}

SendFailure failed(SendFailure::Kind kind, const boost::system::error_code& ec) {
  return SendFailure{kind, ec.message()};
}

// A failure after the connection was made.
SendFailure broke(const boost::system::error_code& ec) {
  return failed(ec == beast::error::timeout ? SendFailure::Kind::Timeout : SendFailure::Kind::Broken, ec);
}

// Whether an idle connection is still fit for a request: the server has
// neither closed it nor sent anything on it since its last answer.
bool still_open(Connection& c) {
  if (c.buffer.size() != 0) return false;
  auto& socket = beast::get_lowest_layer(c.stream).socket();
  if (!socket.is_open()) return false;
  char byte = 0;
  const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

struct Client::Shared {
  explicit Shared(Builder b) : settings(std::move(b)) {}

  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  // The most recently used idle connection to `to` that is still open;
  // those found closed or kept too long are dropped.
  std::unique_ptr<Connection> take(const Endpoint& to) {
    std::vector<std::unique_ptr<Connection>> dropped;  // closed outside the lock
    std::unique_ptr<Connection> found;
    {
      std::lock_guard hold(lock);
      auto at = idle.find(to);
      if (at == idle.end()) return nullptr;
      auto& list = at->second;
      const auto oldest = Clock::now() - settings.idle;
      while (!list.empty() && !found) {
        Idle last = std::move(list.back());
        list.pop_back();
        if (last.since >= oldest && still_open(*last.connection))
          found = std::move(last.connection);
        else
          dropped.push_back(std::move(last.connection));
      }
      if (list.empty()) idle.erase(at);
    }
    return found;
  }

  void give(const Endpoint& to, std::unique_ptr<Connection> connection) {
    std::unique_ptr<Connection> dropped;
    std::vector<std::unique_ptr<Connection>> expired;
    std::lock_guard hold(lock);
    auto& list = idle[to];
    const auto now = Clock::now();
    const auto oldest = now - settings.idle;
    while (!list.empty() && list.front().since < oldest) {
      expired.push_back(std::move(list.front().connection));
      list.erase(list.begin());
    }
    if (list.size() >= settings.idle_per_address)
      dropped = std::move(connection);
    else
      list.push_back(Idle{std::move(connection), now});
  }

  Builder settings;
  std::mutex lock;
  std::map<Endpoint, std::vector<Idle>> idle;
};

struct Answer::Open {
  std::unique_ptr<Connection> connection;
  bhttp::response_parser<bhttp::string_body> parser;
  Clock::time_point deadline;
  std::weak_ptr<Client::Shared> pool;
  Endpoint endpoint;
};

Answer::Answer(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
               std::unique_ptr<Open> open)
    : status_(status), headers_(std::move(headers)), open_(std::move(open)) {}
Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(Answer&&) noexcept = default;
Answer::~Answer() = default;

std::optional<std::string_view> Answer::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (orvel_text::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

Client Builder::build() const { return Client(std::make_shared<Client::Shared>(*this)); }

namespace {

// A new connection: TCP, then the TLS handshake, together within the
// connect limit and the call's deadline.
asio::awaitable<orvel_core::Result<std::unique_ptr<Connection>, SendFailure>> connect(const Builder& settings,
                                                                                     Endpoint to,
                                                                                     Clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_unique<Connection>(executor, settings.tls);
  auto& tcp = beast::get_lowest_layer(connection->stream);
  tcp.expires_at(std::min(deadline, Clock::now() + settings.connect));
  const auto fault = [&](const boost::system::error_code& ec) {
    // Only the call's own limit is a time-out; the connect limit is a
    // connect failure like a refused connection.
    return failed(Clock::now() >= deadline ? SendFailure::Kind::Timeout : SendFailure::Kind::Connect, ec);
  };
  auto [connected] = co_await tcp.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (connected) co_return orvel_core::Err(fault(connected));
  boost::system::error_code ignored;
  auto& socket = tcp.socket();
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const auto keepalive = std::chrono::duration_cast<std::chrono::seconds>(settings.keepalive);
  const int idle_seconds = static_cast<int>(keepalive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
  auto [shook] = co_await connection->stream.async_handshake(asio::ssl::stream_base::client,
                                                            asio::as_tuple(asio::use_awaitable));
  if (shook) co_return orvel_core::Err(fault(shook));
  co_return connection;
}

}  // namespace

asio::awaitable<orvel_core::Result<Answer, SendFailure>> Client::send(Call call) const {
  const auto shared = shared_;
  const auto deadline = Clock::now() + call.time_limit;
  const auto place = place_of(call.url);
  if (!place) co_return orvel_core::Err(SendFailure{SendFailure::Kind::Invalid, "not an https URL of an address"});
  bhttp::request<bhttp::string_body> request{verb_of(call.method), place->target, 11};
  request.set(bhttp::field::host, place->authority);
  for (const auto& [name, value] : call.headers) {
    if (!sendable(name, value)) co_return orvel_core::Err(SendFailure{SendFailure::Kind::Invalid, "a bad header"});
    request.insert(name, value);
  }
  if (call.body) {
    request.set(bhttp::field::content_type, call.body->type);
    request.body() = std::move(call.body->bytes);
  }
  request.prepare_payload();

  auto connection = shared->take(place->endpoint);
  if (!connection) {
    auto made = co_await connect(shared->settings, place->endpoint, deadline);
    if (!made) co_return orvel_core::Err(std::move(made.error()));
    connection = std::move(*made);
  }
  auto& tcp = beast::get_lowest_layer(connection->stream);
  tcp.expires_at(deadline);
  auto [wrote, written] = co_await bhttp::async_write(connection->stream, request, asio::as_tuple(asio::use_awaitable));
  if (wrote) co_return orvel_core::Err(broke(wrote));

  auto open = std::make_unique<Answer::Open>();
  open->deadline = deadline;
  open->pool = shared;
  open->endpoint = place->endpoint;
  // The body's limit is the reader's; until then any declared length is heard.
  open->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto [heard, head_bytes] = co_await bhttp::async_read_header(connection->stream, connection->buffer, open->parser,
                                                               asio::as_tuple(asio::use_awaitable));
  if (heard) co_return orvel_core::Err(broke(heard));
  open->connection = std::move(connection);

  const auto& head = open->parser.get();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : head) {
    std::string name(field.name_string());
    orvel_text::ascii_lower_in_place(name);
    headers.emplace_back(std::move(name), std::string(field.value()));
  }
  const auto status = static_cast<std::uint16_t>(head.result_int());
  co_return Answer(status, std::move(headers), std::move(open));
}

struct Reading {
  static std::unique_ptr<Answer::Open> take(Answer& answer) { return std::move(answer.open_); }
};

asio::awaitable<orvel_core::Result<std::string, ReadFailure>> read(Answer answer, std::uint64_t limit) {
  auto open = Reading::take(answer);
  if (!open || !open->connection) co_return orvel_core::Err(ReadFailure::Broken);
  auto& parser = open->parser;
  if (const auto declared = parser.content_length(); declared && *declared > limit)
    co_return orvel_core::Err(ReadFailure::TooLong);
  auto& connection = *open->connection;
  auto& tcp = beast::get_lowest_layer(connection.stream);
  if (!parser.is_done()) {
    parser.body_limit(limit);
    tcp.expires_at(open->deadline);
    auto [failed_read, got] =
        co_await bhttp::async_read(connection.stream, connection.buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (failed_read == bhttp::error::body_limit) co_return orvel_core::Err(ReadFailure::TooLong);
    if (failed_read == beast::error::timeout) co_return orvel_core::Err(ReadFailure::Timeout);
    if (failed_read) co_return orvel_core::Err(ReadFailure::Broken);
  }
  std::string body = std::move(parser.get().body());
  if (parser.keep_alive()) {
    tcp.expires_never();
    if (auto pool = open->pool.lock()) pool->give(open->endpoint, std::move(open->connection));
  }
  co_return body;
}

}  // namespace orvel_server::mesh::peers
