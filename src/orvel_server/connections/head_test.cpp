#include "orvel_server/connections/head.hpp"

#include <gtest/gtest.h>

namespace orvel_server::connections {
namespace {

TEST(RequestHead, ReadOrRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned refusal;  // 0: read, or not yet whole when `whole` is false
    bool whole;
  };
  const Case cases[] = {
      {"plain", "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n", 0, true},
      {"with a body after it", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 0, true},
      {"not yet whole", "GET /a HTTP/1.1\r\nHost: x\r\n", 0, false},
      {"empty", "", 0, false},
      {"request line over the limit", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 414, true},
      {"headers over the limit", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431, true},
      {"no colon", "GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400, true},
      {"no version", "GET /\r\n\r\n", 400, true},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400, true},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Head h = read_head(c.bytes);
    EXPECT_EQ(h.refusal, c.refusal);
    EXPECT_EQ(h.request.has_value(), c.whole && c.refusal == 0);
  }
}

TEST(RequestHead, FieldsAndTheWebSocketAsk) {
  const std::string ask =
      "GET /api/connect HTTP/1.1\r\nHost: 127.0.0.1:49731\r\nConnection: keep-alive, Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const Head h = read_head(ask);
  ASSERT_TRUE(h.request);
  EXPECT_EQ(h.request->method, "GET");
  EXPECT_EQ(h.request->target, "/api/connect");
  EXPECT_EQ(h.request->path(), "/api/connect");
  EXPECT_EQ(h.request->version, 11u);
  EXPECT_EQ(h.request->headers.get("host"), "127.0.0.1:49731");
  EXPECT_TRUE(h.request->websocket);

  struct Case {
    const char* name;
    std::string from, to;
  };
  const Case cases[] = {
      {"no upgrade token", "keep-alive, Upgrade", "keep-alive"},
      {"another protocol", "Upgrade: websocket", "Upgrade: h2c"},
      {"another version", "Version: 13", "Version: 8"},
      {"not a GET", "GET /api", "POST /api"},
      {"HTTP/1.0", "HTTP/1.1", "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = ask;
    bytes.replace(bytes.find(c.from), c.from.size(), c.to);
    const Head other = read_head(bytes);
    ASSERT_TRUE(other.request);
    EXPECT_FALSE(other.request->websocket);
  }
}

}  // namespace
}  // namespace orvel_server::connections
