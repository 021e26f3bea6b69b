#include "orvel_source/signals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_source/headers.hpp"

namespace orvel_source {
namespace {

using orvel_core::json::debug_text;

Signals with(void (*set)(Signals&)) {
  Signals s;
  s.known = true;
  set(s);
  return s;
}

TEST(Signals, Read) {
  struct Case {
    const char* name;
    HeaderFields fields;
    std::optional<std::string> content_type;
    Signals want;
  };
  const Signals none = with([](Signals&) {});
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, none},
      {"list id", {{"List-Id", "<list.example.org>"}}, std::nullopt,
       with([](Signals& s) { s.list = true; })},
      {"later empty list id wins", {{"List-Id", "<a>"}, {"List-Id", "  "}}, std::nullopt, none},
      {"later list id wins", {{"List-Id", ""}, {"List-Id", "<a>"}}, std::nullopt,
       with([](Signals& s) { s.list = true; })},
      {"unsubscribe", {{"List-Unsubscribe", "<mailto:u@x.org>"}, {"List-Unsubscribe", ""}},
       std::nullopt, with([](Signals& s) { s.unsubscribe = true; })},
      {"empty unsubscribe", {{"List-Unsubscribe", " "}}, std::nullopt, none},
      {"precedence in capitals with spaces", {{"Precedence", "  BULK "}}, std::nullopt,
       with([](Signals& s) { s.bulk = true; })},
      {"precedence list", {{"precedence", "list"}}, std::nullopt,
       with([](Signals& s) { s.bulk = true; })},
      {"precedence junk", {{"PRECEDENCE", "Junk"}}, std::nullopt,
       with([](Signals& s) { s.bulk = true; })},
      {"precedence with another word", {{"Precedence", "bulk mail"}}, std::nullopt, none},
      {"auto-submitted no", {{"Auto-Submitted", "no"}}, std::nullopt, none},
      {"auto-submitted NO", {{"Auto-Submitted", " NO "}}, std::nullopt, none},
      {"auto-submitted beginning with no", {{"Auto-Submitted", "none"}}, std::nullopt, none},
      {"auto-submitted auto-replied", {{"Auto-Submitted", "auto-replied"}}, std::nullopt,
       with([](Signals& s) { s.automatic = true; })},
      {"auto-submitted empty", {{"Auto-Submitted", ""}}, std::nullopt, none},
      {"auto response suppress", {{"X-Auto-Response-Suppress", "All"}}, std::nullopt,
       with([](Signals& s) { s.automatic = true; })},
      {"feedback id", {{"Feedback-ID", "a:b:c"}}, std::nullopt,
       with([](Signals& s) { s.feedback = true; })},
      {"reply token, display name and brackets",
       {{"Reply-To", "\"Tickets\" <reply+ABCDEFGHIJKLMNOP@example.org>"}}, std::nullopt,
       with([](Signals& s) { s.reply_token = true; })},
      {"reply token in capitals", {{"Reply-To", "REPLY.EXAMPLE.ORG"}, {"Reply-To", "x@REPLY.x.org"}},
       std::nullopt, with([](Signals& s) { s.reply_token = true; })},
      {"plain reply-to", {{"Reply-To", "Someone <someone@example.org>"}}, std::nullopt, none},
      {"content-type field mixed",
       {{"Content-Type", "Multipart/Mixed; boundary=\"b1\""}}, std::nullopt,
       with([](Signals& s) { s.mixed = true; })},
      {"content-type field alternative", {{"Content-Type", "multipart/alternative"}},
       std::nullopt, none},
      {"given type overrides the field", {{"Content-Type", "multipart/mixed; boundary=b"}},
       "text/plain", none},
      {"given type mixed", {}, " MULTIPART/MIXED ", with([](Signals& s) { s.mixed = true; })},
      {"given type alternative", {}, "multipart/alternative", none},
      {"names trimmed", {{" List-Id ", "x"}}, std::nullopt, with([](Signals& s) { s.list = true; })},
      {"other names", {{"Subject", "bulk"}, {"X-List-Id", "a"}}, std::nullopt, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ct = c.content_type ? std::optional<std::string_view>(*c.content_type)
                                   : std::optional<std::string_view>();
    EXPECT_EQ(debug_text(Signals::read(c.fields, ct)), debug_text(c.want));
  }
}

TEST(Signals, ReadsOtherPairShapes) {
  struct GmailHeader {
    std::string name;
    std::string value;
  };
  const std::vector<GmailHeader> headers = {{"List-Id", "x"}, {"Precedence", "bulk"}};
  const Signals a = Signals::read(headers, "multipart/mixed");
  EXPECT_TRUE(a.known && a.list && a.bulk && a.mixed);

  const Signals b = Signals::read({{"Reply-To", "reply-0123456789abcdef@x.org"}});
  EXPECT_TRUE(b.reply_token);
  EXPECT_EQ(b.bits(), 1u | 64u);
}

TEST(Signals, Bits) {
  struct Case {
    const char* name;
    Signals s;
    unsigned want;
  };
  const std::vector<Case> cases = {
      {"default", Signals{}, 0},
      {"read of nothing", Signals::read(HeaderFields{}), 1},
      {"all", Signals{true, true, true, true, true, true, true, true}, 255},
      {"list", with([](Signals& s) { s.list = true; }), 3},
      {"unsubscribe", with([](Signals& s) { s.unsubscribe = true; }), 5},
      {"bulk", with([](Signals& s) { s.bulk = true; }), 9},
      {"automatic", with([](Signals& s) { s.automatic = true; }), 17},
      {"feedback", with([](Signals& s) { s.feedback = true; }), 33},
      {"reply token", with([](Signals& s) { s.reply_token = true; }), 65},
      {"mixed", with([](Signals& s) { s.mixed = true; }), 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.bits(), c.want);
  }
}

TEST(ReplyToken, Decides) {
  struct Case {
    std::string value;
    bool want;
  };
  const std::string tag16 = "abcdefghijklmnop", tag15 = "abcdefghijklmno",
                    tag20 = "abcdefghijklmnopqrst";
  const std::vector<Case> cases = {
      {"", false},
      {"x@reply.example.org", true},
      {"x@reply-mail.example.org", true},
      {"x@reply.", true},
      {"x@reply", false},
      {"x@replyx.example.org", false},
      {"reply+" + tag16 + "@example.org", true},
      {"reply-" + tag16 + "@example.org", true},
      {"reply." + tag16 + "@example.org", true},
      {"reply+" + tag15 + "@example.org", false},
      {"news+" + tag20 + "@example.org", false},
      {"replyto+" + tag20 + "@example.org", true},
      {"reply_" + tag20 + "@example.org", false},
      {"reply+abcdefgh/ijklmnopqrst@example.org", false},
      {"reply+abcdefgh\xc3\xa9ijklmnopqrst@example.org", false},
      {"reply+AZaz09-_=.AZaz09-_=.@example.org", true},
      {"Tickets <reply+" + tag16 + "@example.org>", true},
      {"\"reply+" + tag16 + "@example.org\"", true},
      {"a@x.org, reply+" + tag16 + "@y.org", true},
      // Only the space cuts among white space; the tab stays in the token.
      {"x\treply+" + tag16 + "@example.org", false},
      // Comparisons are by byte: capitals don't match here.
      {"REPLY+" + tag16 + "@example.org", false},
      // Split at the last '@'.
      {"reply+" + tag16 + "@x@example.org", false},
      {"a@b@reply.example.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(reply_token(c.value), c.want);
  }
}

}  // namespace
}  // namespace orvel_source
