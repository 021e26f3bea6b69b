#include "orvel_server/http/streams.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvel_server::http {
namespace {

guard::Standing of(guard::Principal p) { return {std::move(p), {}, 0}; }
const Streams::Stands always = [](const guard::Standing&) { return true; };

TEST(Streams, LimitsPerPrincipalRemoteAndAll) {
  Streams streams;
  std::vector<Slot> held;
  for (int i = 0; i < 8; ++i) {
    auto s = streams.take(always, of(guard::Principal::device("d0")));
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(streams.take(always, of(guard::Principal::device("d0"))));
  for (int d = 1; d < 6; ++d) {
    for (int i = 0; i < 8; ++i) {
      auto s = streams.take(always, of(guard::Principal::device("d" + std::to_string(d))));
      ASSERT_TRUE(s);
      held.push_back(std::move(*s));
    }
  }
  // 48 remote streams: no other remote principal gets one, the local
  // application does, up to 64 in all.
  EXPECT_FALSE(streams.take(always, of(guard::Principal::password())));
  for (int i = 0; i < 16; ++i) {
    auto s = streams.take(always, of(guard::Principal::local()));
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  EXPECT_EQ(streams.size(), 64u);
  EXPECT_FALSE(streams.take(always, of(guard::Principal::local())));

  held.pop_back();
  EXPECT_EQ(streams.size(), 63u);
  EXPECT_TRUE(streams.take(always, of(guard::Principal::local())));
}

TEST(Streams, TakeDropsStreamsThatNoLongerStandAndNumbersGrow) {
  Streams streams;
  auto first = streams.take(always, of(guard::Principal::device("gone")));
  ASSERT_TRUE(first);
  const auto stands = [](const guard::Standing& s) { return s.principal.id != "gone"; };
  auto second = streams.take(stands, of(guard::Principal::device("here")));
  ASSERT_TRUE(second);
  EXPECT_EQ(streams.size(), 1u);
  EXPECT_GT(second->number(), first->number());
  first.reset();  // its entry is already gone
  EXPECT_EQ(streams.size(), 1u);
}

TEST(Streams, SendLimitGrowsWithTextLength) {
  struct Case {
    WebSocket::Message::Kind kind;
    std::size_t length;
    long long want_ms;
  };
  const Case cases[] = {
      {WebSocket::Message::Kind::Text, 0, 10'000},
      {WebSocket::Message::Kind::Text, 65535, 10'999},
      {WebSocket::Message::Kind::Text, 65536, 11'000},
      {WebSocket::Message::Kind::Text, 33'554'432, 522'000},
      {WebSocket::Message::Kind::Binary, 65536, 10'000},
      {WebSocket::Message::Kind::Ping, 0, 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(send_limit({c.kind, std::string(c.length, 'x')}).count(), c.want_ms);
  }
}

}  // namespace
}  // namespace orvel_server::http
