#pragma once

// The service's own HTTP request and answer, plain types that every handler
// sees. The connection layer (connections/serve.cpp) is the only code that
// turns them into bytes and back; no header here names the HTTP library.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/wake.hpp"
#include "orvel_server/guard/principal.hpp"

namespace orvel_server::connections {
class Place;
}

namespace orvel_server::http {

namespace asio = boost::asio;

// Header fields in the order they came or were set. Names are compared
// without regard to ASCII case; values are kept as bytes.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the name; none when absent.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) != 0; }

  // Replaces every earlier value of the name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The request body, unread until a handler reads it. A handler reads it in
// chunks; each wait is bounded by the limit given. Only the handler of the
// request may read it, and only while that handler runs.
class Body {
 public:
  struct Chunk {
    enum class Kind { Data, End, Failed, TimedOut };
    Kind kind = Kind::End;
    std::string data;  // for Data: at most 64 KiB
  };

  // Reads the body through the connection that carries it.
  class Source {
   public:
    virtual ~Source() = default;
    virtual asio::awaitable<Chunk> next(std::chrono::steady_clock::duration limit) = 0;
  };

  Body() = default;
  explicit Body(std::shared_ptr<Source> source) : source_(std::move(source)) {}

  // The next chunk; End at once for a request without a body.
  asio::awaitable<Chunk> next(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<Source> source_;
};

// An open WebSocket after the upgrade. Messages from the client arrive on
// `incoming` (its end: the stream ended or failed); every other operation is
// called from the task that received the socket.
class WebSocket {
 public:
  struct Message {
    enum class Kind { Text, Binary, Close, Ping, Pong, Failed };
    Kind kind = Kind::Text;
    std::string data;  // the payload of a text or binary message
  };
  static constexpr std::size_t kMessageLimit = 33'554'432;  // 32 MiB per frame and message

  virtual ~WebSocket() = default;

  // Messages from the client: text and binary messages, and a note of each
  // ping, pong or close heard (the socket answers pings and closes itself).
  // A Failed message (a message over the limit, a broken frame, a lost
  // connection) is the last.
  virtual orvel_core::task::Receiver<Message>& incoming() = 0;

  // Sends one message (Text, Binary, Ping, Pong) and flushes it within the
  // limit; false when it failed or the time ran out (the socket is then
  // unusable).
  virtual asio::awaitable<bool> send(Message message, std::chrono::steady_clock::duration limit) = 0;

  // Sends a close frame with the code and an empty reason within the limit.
  virtual asio::awaitable<bool> close(std::uint16_t code, std::chrono::steady_clock::duration limit) = 0;
};

// Ends (its receiver gives nothing) when the reader of a streamed answer has
// gone away: the connection keeps a read waiting on its socket while it
// streams, so a reader's close is seen when it happens, not at the next
// write. Nothing is ever sent on it.
using Gone = orvel_core::task::Receiver<std::monostate>;

// What an answer that streams its body produces: the bytes of the next part,
// or none at the end. A stream that waits for its next part waits on `gone`
// beside it and ends once it has ended. Dropping the stream is how the
// connection lets go of a reader that went away.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<std::optional<std::string>> next(Gone& gone) = 0;
};

// The per-request record that the outer layer adds before any handler runs.
struct Arrival {
  guard::Host host;  // for whom the request is addressed, as the guard decided
  std::shared_ptr<connections::Place> place;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent: path and query
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  Body body;
  // Put there by the connection for every request it carries.
  std::shared_ptr<connections::Place> place;
  // Added by the outer layer.
  std::optional<Arrival> arrival;
  // The request asks for a WebSocket as the protocol says: GET, Connection
  // holding "upgrade", Upgrade holding "websocket", version 13 and a key.
  bool websocket = false;

  // The target's path, without the query ("/" when empty).
  std::string_view path() const;
};

// What a handler does with a WebSocket once the upgrade has been answered.
// It runs in the connection's task; the connection ends when it returns.
using Upgraded = std::function<asio::awaitable<void>(std::unique_ptr<WebSocket>)>;

struct Answer {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // A streamed body: the head goes out first, then each part as it comes.
  std::shared_ptr<Stream> stream;
  // Set on the answer to a WebSocket upgrade request: the connection answers
  // 101 as the protocol says and hands the socket over.
  Upgraded upgrade;
};

// A handler, and the router that every connection hands its requests to.
using Handler = std::function<asio::awaitable<Answer>(Request)>;

}  // namespace orvel_server::http
