#include "orlun/tunnel/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlun::tunnel {
namespace message_test {

using protocol::bridge::ClientMessage;

TEST(TunnelMessage, ControlMessagesAreTextAndDataFramesBinary) {
  struct Case {
    const char* name;
    Message message;
    Message::Kind kind;
    std::vector<std::uint8_t> bytes;
  };
  const std::string end = R"({"type":"end","conn":7})";
  const std::string reset = R"({"type":"reset","conn":258,"code":"upstream_connect_failed"})";
  const std::vector<std::uint8_t> payload = {'h', 'i'};
  const Case cases[] = {
      {"end", control(ClientMessage(ClientMessage::End{7})), Message::Kind::Text,
       std::vector<std::uint8_t>(end.begin(), end.end())},
      {"reset", control(ClientMessage(ClientMessage::Reset{258, "upstream_connect_failed"})),
       Message::Kind::Text, std::vector<std::uint8_t>(reset.begin(), reset.end())},
      {"data", data(258, payload), Message::Kind::Binary, {0, 0, 1, 2, 'h', 'i'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.kind, c.kind);
    EXPECT_EQ(c.message.bytes, c.bytes);
  }
  EXPECT_EQ(cases[0].message.text(), end);
}

}  // namespace message_test
}  // namespace orlun::tunnel
