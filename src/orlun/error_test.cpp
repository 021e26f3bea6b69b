#include "orlun/error.hpp"

#include <gtest/gtest.h>

namespace orlun::error {
namespace error_test {

TEST(TunnelError, TransientByStatusAndByHowTheRequestFailed) {
  struct Case {
    std::uint16_t status;
    bool transient;
  };
  for (const Case c : {Case{429, true}, {500, true}, {599, true}, {400, false}, {401, false}, {403, false},
                       {404, false}, {499, false}, {600, false}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Error(Error::Api{"T", "m", c.status}).is_transient(), c.transient);
  }
  using Kind = HttpFailure::Kind;
  EXPECT_TRUE(Error(HttpFailure{Kind::Connect, "connection refused"}).is_transient());
  EXPECT_TRUE(Error(HttpFailure{Kind::Timeout, "timed out"}).is_transient());
  EXPECT_TRUE(Error(HttpFailure{Kind::Send, "reset"}).is_transient());
  EXPECT_FALSE(Error(HttpFailure{Kind::Decode, "bad body"}).is_transient());
  EXPECT_FALSE(Error(HttpFailure{Kind::Build, "bad url"}).is_transient());
  EXPECT_FALSE(Error(Error::Bridge{"gone"}).is_transient());
}

TEST(TunnelError, Texts) {
  EXPECT_EQ(Error(Error::Api{"HttpError", "HTTP 502", 502}).text(), "HttpError: HTTP 502 (HTTP 502)");
  EXPECT_EQ(Error(Error::Other{""}).text(), "");
  EXPECT_EQ(Error(HttpFailure{HttpFailure::Kind::Decode, "bad body"}).text(), "request failed: bad body");
  EXPECT_EQ(Error(Error::Io{"reading /x", std::make_error_code(std::errc::no_such_file_or_directory)}).text(),
            "reading /x: No such file or directory");
  EXPECT_EQ(Error(Error::InvalidData{"/t/tunnel.json", "expected value"}).text(),
            "invalid stored data in /t/tunnel.json: expected value");
  EXPECT_EQ(Error(Error::Attach{"busy"}).text(), "bridge attach failed: busy");
  EXPECT_EQ(Error(Error::Certificate{"refused"}).text(), "certificate issuance failed: refused");
  EXPECT_EQ(Error(Error::KeyMaterial{"bad key"}).text(), "crypto error: bad key");
}

}  // namespace error_test
}  // namespace orlun::error
