#pragma once

// A plain TCP client for the connection tests: it writes the bytes it is
// given and reads what comes back, with nothing of the server's HTTP code,
// so that the server is judged by an independent reader.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_server::connections::testing {

struct Response {
  unsigned status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
};

class RawClient {
 public:
  // Connects to 127.0.0.1 at the port; a failure stops the test program.
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(10));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the connection no longer takes bytes.
  bool send(std::string_view bytes);

  // One response: the head, then a body of Content-Length bytes or in
  // chunks (none for HEAD answers and for 1xx, 204 and 304); none when the
  // connection ended first or the read limit ran out.
  std::optional<Response> response(bool to_head = false);

  // Everything until the server closes (or the read limit runs out).
  std::string rest();

  // Whether the server closed the connection (reading gives end of file)
  // within the read limit.
  bool closed_by_server();

  // Raw reads, for the WebSocket tests.
  std::optional<std::string> read_exactly(std::size_t n);

  // Half-closes the sending side.
  void shutdown_send();

 private:
  bool fill();
  int fd_ = -1;
  std::string pending_;
};

// The bytes of one masked client WebSocket frame.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);

}  // namespace orvel_server::connections::testing
