#include "orvel_mail/smtp_bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel_mail {
namespace {

TEST(SmtpBytes, DropsTheBccFieldAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no Bcc", "To: a@x.org\r\n\r\nbody\r\n", "To: a@x.org\r\n\r\nbody\r\n"},
      {"Bcc with continuation lines",
       "To: a@x.org\r\nBcc: b@x.org,\r\n c@x.org,\r\n\td@x.org\r\nSubject: s\r\n\r\nbody\r\n",
       "To: a@x.org\r\nSubject: s\r\n\r\nbody\r\n"},
      {"any letter case", "bCC:b@x.org\r\nTo: a@x.org\r\n\r\nx", "To: a@x.org\r\n\r\nx"},
      {"a field that only begins with Bcc", "Bccx: 1\r\nBcc : 2\r\n\r\nx",
       "Bccx: 1\r\nBcc : 2\r\n\r\nx"},
      {"the body untouched", "To: a\r\n\r\nBcc: in the body\r\n\r\n\xff",
       "To: a\r\n\r\nBcc: in the body\r\n\r\n\xff"},
      {"UTF-8 in the header", "Subject: caf\xc3\xa9\r\n\r\n", "Subject: caf\xc3\xa9\r\n\r\n"},
      {"an empty header", "\r\n\r\nbody", "\r\n\r\nbody"},
      {"too short", "\r\n\r", std::nullopt},
      {"no end of header", "To: a@x.org\r\nbody\r\n", std::nullopt},
      {"a header that is not UTF-8", "Subject: \xff\r\n\r\nbody", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smtp_bytes(c.raw), c.want);
  }
}

}  // namespace
}  // namespace orvel_mail
