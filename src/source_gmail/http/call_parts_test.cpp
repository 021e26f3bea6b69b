#include "source_gmail/http/call.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace source_gmail::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(GmailCallTarget, StaysUnderTheBase) {
  boost::urls::url base = *boost::urls::parse_uri("https://gmail.googleapis.com/gmail/v1/users/me/");
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"labels", "https://gmail.googleapis.com/gmail/v1/users/me/labels"},
      {"messages/m1/attachments/a1", "https://gmail.googleapis.com/gmail/v1/users/me/messages/m1/attachments/a1"},
      {"https://elsewhere.example/gmail/v1/users/me/labels", std::nullopt},
      {"http://gmail.googleapis.com/gmail/v1/users/me/labels", std::nullopt},
      {"https://gmail.googleapis.com:8443/gmail/v1/users/me/labels", std::nullopt},
      {"../../other", std::nullopt},
      {"/labels", std::nullopt},
      {"/gmail/v1/users/me/labels", "https://gmail.googleapis.com/gmail/v1/users/me/labels"},
      {"https://gmail.googleapis.com:443/gmail/v1/users/me/profile",
       "https://gmail.googleapis.com:443/gmail/v1/users/me/profile"},
      {"a b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call_target(base, c.path), c.want);
  }
}

TEST(GmailCallQuery, EncodesPairsAsFormValues) {
  EXPECT_EQ(form_text({{"q", "from:a b&c=d"}, {"maxResults", "5"}}), "q=from%3Aa+b%26c%3Dd&maxResults=5");
  EXPECT_EQ(form_text({{"fields", "messages(id)"}}), "fields=messages%28id%29");
  EXPECT_EQ(form_text({{"k", "-._*~é"}}), "k=-._*%7E%C3%A9");
  EXPECT_EQ(form_text({}), "");
}

TEST(GmailCallMethod, FollowsTheBody) {
  EXPECT_EQ(sent_method("DELETE", false), "DELETE");
  EXPECT_EQ(sent_method("PUT", false), "GET");
  EXPECT_EQ(sent_method("GET", true), "POST");
  EXPECT_EQ(sent_method("PUT", true), "PUT");
  EXPECT_EQ(sent_method("PATCH", true), "PATCH");
  EXPECT_EQ(sent_method("put", true), "POST");
  EXPECT_EQ(sent_method("POST", false), "GET");
}

TEST(GmailCallBackoff, DoublesUpToFourSeconds) {
  EXPECT_EQ(backoff(0), 0ms);
  EXPECT_EQ(backoff(1), 500ms);
  EXPECT_EQ(backoff(2), 1000ms);
  EXPECT_EQ(backoff(3), 2000ms);
  EXPECT_EQ(backoff(4), 4000ms);
  EXPECT_EQ(backoff(9), 4000ms);
}

TEST(GmailRetryAfter, ReadsSecondsAndDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const system_clock::time_point at = system_clock::time_point(784111777s);
  struct Case {
    const char* name;
    std::string value;
    system_clock::time_point now;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"seconds", "3", at, 3},
      {"zero", "0", at, 0},
      {"plus", "+7", at, 7},
      {"negative", "-5", at, std::nullopt},
      {"too large", "18446744073709551616", at, std::nullopt},
      {"largest", "18446744073709551615", at, 18446744073709551615ull},
      {"date ahead", "Sun, 06 Nov 1994 08:49:37 GMT", at - 10400ms, 11},
      {"date now", "Sun, 06 Nov 1994 08:49:37 GMT", at, 1},
      {"date gone", "Sun, 06 Nov 1994 08:49:37 GMT", at + 1h, 1},
      {"rfc 850", "Sunday, 06-Nov-94 08:49:37 GMT", at - 2s, 3},
      {"asctime", "Sun Nov  6 08:49:37 1994", at - 2s, 3},
      {"malformed date", "Sun, 06 Nov 1994 25:49:37 GMT", at, std::nullopt},
      {"words", "soon", at, std::nullopt},
      {"empty", "", at, std::nullopt},
      {"control byte", "3\x01", at, std::nullopt},
      {"space inside", "3 ", at, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_after_whole_plus_one(c.value, c.now), c.want);
  }
}

}  // namespace
}  // namespace source_gmail::http
