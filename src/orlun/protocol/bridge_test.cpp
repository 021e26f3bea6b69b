#include "orlun/protocol/bridge.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"

namespace orlun::protocol::bridge {
namespace bridge_test {

using Decoded = std::optional<ServerMessage>;

TEST(BridgeMessages, ClientMessagesAreCompactWithTheKindFirst) {
  routes::RouteMap routes{{"web", {"127.0.0.1:1", {}}}, {"@", {"127.0.0.1:2", routes::ProxyVersion::V2}}};
  struct Case {
    ClientMessage message;
    std::string text;
  };
  const Case cases[] = {
      {ClientMessage::Ping{1700000000000}, R"({"type":"ping","time_sent":1700000000000})"},
      {ClientMessage::Pong{18446744073709551615u}, R"({"type":"pong","time_sent":18446744073709551615})"},
      {ClientMessage::End{7}, R"({"type":"end","conn":7})"},
      {ClientMessage::Reset{7, std::string(codes::kUnknownRoute)}, R"({"type":"reset","conn":7,"code":"unknown_route"})"},
      {attach("t\"ök\n", routes),
       "{\"type\":\"attach\",\"token\":\"t\\\"\xc3\xb6k\\n\",\"transport\":\"ws\",\"routes\":[\"@\",\"web\"],"
       "\"client\":{\"version\":\"0.7.0\",\"max_conns\":256}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.message.encode(), c.text);
  }
}

TEST(BridgeMessages, TheDebugTextOfAnAttachHidesTheToken) {
  const ClientMessage m = attach("secret-token-value", {});
  const std::string debug = orvel_core::json::debug_text(std::get<ClientMessage::Attach>(m.v));
  EXPECT_EQ(debug.find("secret-token-value"), std::string::npos) << "the token leaked into the debug text";
  EXPECT_NE(debug.find("0.7.0"), std::string::npos);
}

TEST(BridgeMessages, ReadsEveryKindOfServerMessage) {
  struct Case {
    std::string text;
    ServerMessage want;
  };
  const Case cases[] = {
      {R"({"type":"attached","session":"s","routes":[],"heartbeat_ms":0,"idle_timeout_ms":0})",
       ServerMessage::Attached{"s", {}, 0, 0}},
      {R"({"routes":["a","b"],"idle_timeout_ms":18446744073709551615,"type":"attached","heartbeat_ms":5,"session":"x"})",
       ServerMessage::Attached{"x", {"a", "b"}, 5, 18446744073709551615u}},
      {R"({"type":"attach_error","code":"bad_token"})", ServerMessage::AttachError{"bad_token"}},
      {R"({"type":"open","conn":1,"peer":"203.0.113.9:50000","sni":"x","alpn":""})",
       ServerMessage::Open{1, "203.0.113.9:50000", "x", ""}},
      {R"({"type":"ping","time_sent":12})", ServerMessage::Ping{12}},
      {R"({"type":"pong","time_sent":13})", ServerMessage::Pong{13}},
      {R"({"type":"drain","reason":"maintenance"})", ServerMessage::Drain{"maintenance"}},
      {R"({"type":"end","conn":7,"extra":true})", ServerMessage::End{7}},
      {R"({"type":"end","conn":4294967295})", ServerMessage::End{4294967295u}},
      {R"({"type":"reset","conn":3,"code":"Whatever"})", ServerMessage::Reset{3, "Whatever"}},
      // A repeated member counts by its last occurrence.
      {R"({"type":"end","conn":1,"conn":2})", ServerMessage::End{2}},
      {" {\"type\":\"ping\",\"time_sent\":1}\n ", ServerMessage::Ping{1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ServerMessage::decode(c.text);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.want);
  }
}

TEST(BridgeMessages, UnknownKindsAreIgnoredAndFaultsReported) {
  for (const char* text : {R"({"type":"hello","x":1})", R"({"type":"PING","time_sent":1})",
                           R"({"type":"","conn":"x"})"}) {
    SCOPED_TRACE(text);
    auto got = ServerMessage::decode(text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->has_value());
  }
  struct Case {
    std::string text;
    std::string error;  // empty: any error
  };
  const Case cases[] = {
      {R"({"type":"ping"})", "invalid control message: missing field `time_sent`"},
      {R"({"type":"end"})", "invalid control message: missing field `conn`"},
      {R"({"type":"open","conn":1,"peer":"p","sni":"x"})", "invalid control message: missing field `alpn`"},
      {R"({"time_sent":1})", ""},
      {R"({"type":5})", ""},
      {R"({"type":null,"conn":1})", ""},
      {"not json", ""},
      {R"({"type":"end","conn":1} x)", ""},
      {R"("ping")", ""},
      {"17", ""},
      {"true", ""},
      {"null", ""},
      {R"({"type":"end","conn":4294967296})", ""},
      {R"({"type":"end","conn":-1})", ""},
      {R"({"type":"end","conn":7.0})", ""},
      {R"({"type":"end","conn":7e0})", ""},
      {R"({"type":"end","conn":"7"})", ""},
      {R"({"type":"ping","time_sent":18446744073709551616})", ""},
      {R"({"type":"drain","reason":null})", ""},
      // The array form of a message is not taken: the service never sends it.
      {R"(["end",7])", ""},
      {R"({"type":"attached","session":"s","routes":[1],"heartbeat_ms":0,"idle_timeout_ms":0})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ServerMessage::decode(c.text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("invalid control message: ")) << got.error().text();
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(BridgeMessages, OnlyTwoAttachErrorsAreFatal) {
  struct Case {
    std::string_view code;
    bool fatal;
  };
  for (const Case c : {Case{"bad_token", true}, {"cert_not_ready", true}, {"BAD_TOKEN", false},
                       {"bad_token ", false}, {"", false}, {"busy", false}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(codes::is_fatal_attach_error(c.code), c.fatal);
  }
}

TEST(BridgeMessages, DataFramesCarryTheConnectionBigEndian) {
  const std::vector<std::uint8_t> payload{'h', 'i'};
  EXPECT_EQ(data_frame(256, payload), (std::vector<std::uint8_t>{0, 0, 1, 0, 'h', 'i'}));
  EXPECT_EQ(data_frame(0x01020304, payload), (std::vector<std::uint8_t>{1, 2, 3, 4, 'h', 'i'}));

  const std::vector<std::uint8_t> frame{0, 0, 1, 0, 'x', 'y', 'z'};
  auto read = read_data_frame(frame);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->conn, 256u);
  EXPECT_EQ(std::string(read->payload.begin(), read->payload.end()), "xyz");

  const std::vector<std::uint8_t> bare{0xff, 0xff, 0xff, 0xff};
  auto empty = read_data_frame(bare);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->conn, 4294967295u);
  EXPECT_TRUE(empty->payload.empty());

  const std::vector<std::uint8_t> short_frame{0, 0, 1};
  EXPECT_FALSE(read_data_frame(short_frame));
  EXPECT_FALSE(read_data_frame({}));
}

}  // namespace bridge_test
}  // namespace orlun::protocol::bridge
