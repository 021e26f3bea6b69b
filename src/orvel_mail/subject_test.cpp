#include "orvel_mail/subject.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_mail {
namespace {

TEST(Subject, ThreadSubject) {
  struct Case {
    std::string subject;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Hello", "hello"},
      {"  Re: Fwd:  Hello \t  World  ", "hello world"},
      {"RE[2]: AW(3): Sv: x", "x"},
      {"回复：你好", "你好"},
      {"Re:", ""},
      {"Re", "re"},
      {"Re[]: x", "re[]: x"},
      {"Re[2a]: x", "re[2a]: x"},
      {"Reply: x", "reply: x"},
      {"Fw:Tr:RV:enc: Done", "done"},
      {"Re: ÉTÉ", "été"},
      {"İstanbul", "i\xCC\x87stanbul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(thread_subject(c.subject), c.want);
  }
}

TEST(Subject, IsReplySubject) {
  struct Case {
    std::string subject;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Re: x", true},   {"  aw: x", true}, {"RE[12]: x", true}, {"答复：x", true},
      {"Fwd: x", false}, {"Re x", false},   {"x Re: y", false},  {"Re:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(is_reply_subject(c.subject), c.want);
  }
}

}  // namespace
}  // namespace orvel_mail
