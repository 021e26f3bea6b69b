#pragma once

// The HTTPS client through which this server calls another server of the
// mesh (or a computer it is pairing with): HTTP/1.1 over the mesh's TLS
// client configuration, to a URL that names the server by its IP address.
// No proxy is ever used, redirects are answers like any other, and nothing
// is sent but what the call holds (no referer, no user agent). A call has
// one time limit for the whole exchange, from connecting until the last
// byte of the answer's body; the answer's body is read separately, under a
// byte limit of the caller's choosing.
//
// A client keeps up to four idle connections per address for 100 seconds
// and reuses them; a connection whose answer was not read to its end is
// never reused. Copies of a client share its connections; calls may run at
// once from any number of tasks of one runtime, and the client must not
// outlive that runtime, whose sockets its idle connections are. Beast stays
// in client.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"
#include "orvel_server/mesh/tls.hpp"

namespace orvel_server::mesh::peers {

enum class Method : std::uint8_t { Get, Post, Delete };

struct Body {
  std::string type;  // the content type
  std::string bytes;
  // Written JSON text, as "application/json".
  static Body json(std::string text) { return {"application/json", std::move(text)}; }
};

// One request. The URL is "https://", an IPv4 address or an IPv6 address in
// brackets, an optional port (443 when absent), then the path and query.
struct Call {
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<Body> body;  // sent with its content type and length
  std::chrono::milliseconds time_limit{10'000};
};

// Why a call has no answer.
struct SendFailure {
  enum class Kind : std::uint8_t {
    Invalid,  // nothing was sent: not such a URL, or a header that cannot be sent
    Connect,  // no connection: refused, unreachable, the connect limit, or a failed TLS handshake
    Timeout,  // the call's time limit ran out
    Broken,   // the connection failed after it was made, before the answer's head was whole
  };
  Kind kind = Kind::Broken;
  std::string detail;  // for logs

  // Whether the call failed while connecting, so another address may serve.
  bool connecting() const { return kind == Kind::Connect; }
};

// An answer's status and head, with its body still on the connection.
// Moved, never copied; dropping it drops the connection.
class Answer {
 public:
  struct Open;
  Answer(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
         std::unique_ptr<Open> open);
  Answer(Answer&&) noexcept;
  Answer& operator=(Answer&&) noexcept;
  ~Answer();

  std::uint16_t status() const { return status_; }
  // In the order received, names in lower case.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The first value of a header, by its name in any case.
  std::optional<std::string_view> header(std::string_view name) const;

 private:
  friend struct Reading;
  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<Open> open_;
};

enum class ReadFailure : std::uint8_t {
  TooLong,  // declared or found longer than the limit
  Timeout,  // the call's time limit ran out
  Broken,   // the body could not be read to its end
};

// The whole body of `answer`, at most `limit` bytes (a body of exactly the
// limit is accepted). An answer that declares a longer body fails at once,
// without reading it; one found longer fails as soon as it passes the limit.
// Trailing header fields are ignored. A body read to its end leaves the
// connection for the next call when the server keeps it open.
boost::asio::awaitable<orvel_core::Result<std::string, ReadFailure>> read(Answer answer, std::uint64_t limit);

class Client;

// The settings of a peer client; the defaults are the mesh's.
struct Builder {
  tls::ClientConfig tls;                         // used as given
  std::chrono::milliseconds connect{3'000};      // TCP and TLS handshake together
  std::chrono::milliseconds keepalive{15'000};   // idle time before TCP keep-alive probes
  std::chrono::milliseconds idle{100'000};       // how long an idle connection is kept
  std::size_t idle_per_address = 4;              // idle connections kept per address

  Client build() const;
};

// The builder of a client on `tls`, with the mesh's settings.
inline Builder builder(tls::ClientConfig tls) { return Builder{std::move(tls)}; }

class Client {
 public:
  // Sends `call` and reads the answer's head.
  boost::asio::awaitable<orvel_core::Result<Answer, SendFailure>> send(Call call) const;

  struct Shared;

 private:
  friend struct Builder;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvel_server::mesh::peers
