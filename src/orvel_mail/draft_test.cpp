#include "orvel_mail/draft.hpp"

#include <gtest/gtest.h>

namespace orvel_mail {
namespace {

TEST(LegacyQuote, TakesAnAttributionAndQuotedLinesAfterTheLastBlankLine) {
  struct Case {
    std::string name;
    Mode mode;
    std::string body;
    std::string quote;  // expected
  };
  const std::string own = "Thanks, see below.\n\n";
  const std::vector<Case> cases = {
      {"named mailbox", Mode::Reply, own + "Ann <ann@example.com> wrote:\n> one\n> two\n",
       "Ann <ann@example.com> wrote:\n> one\n> two\n"},
      {"bare address, no final line feed", Mode::ReplyAll, own + "ann@example.com wrote:\n> one",
       "ann@example.com wrote:\n> one"},
      {"carriage returns kept", Mode::Reply, own + "ann@example.com wrote:\r\n> one\r\n",
       "ann@example.com wrote:\r\n> one\r\n"},
      {"new draft", Mode::New, own + "Ann <ann@example.com> wrote:\n> one\n", ""},
      {"no mailbox before wrote", Mode::Reply, own + "Ann wrote:\n> one\n", ""},
      {"text after the colon", Mode::Reply, own + "ann@example.com wrote: hi\n> one\n", ""},
      {"no quoted line", Mode::Reply, own + "ann@example.com wrote:\n", ""},
      {"empty line in the block", Mode::Reply, own + "ann@example.com wrote:\n> one\n\r\n> two\n",
       ""},
      {"space before the mark", Mode::Reply, own + "ann@example.com wrote:\n > one\n", ""},
      {"ends in a blank line", Mode::Reply, own + "ann@example.com wrote:\n> one\n\n", ""},
      {"no blank line", Mode::Reply, "ann@example.com wrote:\n> one\n", ""},
      {"only CRLF blank line", Mode::Reply, "Hi\r\n\r\nann@example.com wrote:\r\n> one\r\n", ""},
      {"forwarded header", Mode::Forward,
       own + "---------- Forwarded message ----------\nFrom: ann@example.com\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Draft d;
    d.mode = c.mode;
    d.fields.body = c.body;
    d.quote = "an earlier quote";
    d.import_legacy_quote();
    EXPECT_EQ(d.quote, c.quote);
    EXPECT_EQ(d.fields.body, c.body);
  }
}

}  // namespace
}  // namespace orvel_mail
