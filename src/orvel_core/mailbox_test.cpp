#include "orvel_core/mailbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_core::mailbox {
namespace {

TEST(MailScope, ReadsFromTextAndValue) {
  struct Case {
    std::string_view in;
    MailScope want;
  };
  const std::vector<Case> cases = {
      {R"("Inboxes")", MailScope::Inboxes{}},
      {R"({"Inboxes":null})", MailScope::Inboxes{}},
      {R"("Starred")", MailScope::Starred{}},
      {R"({"Starred":null})", MailScope::Starred{}},
      {R"({"Mailbox":"Archive"})", MailScope::Mailbox{"Archive"}},
      {R"({"Mailbox":"@drafts"})", MailScope::Mailbox{"@drafts"}},
      {R"({"Mailbox":""})", MailScope::Mailbox{""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<MailScope>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto v = json::from_value<MailScope>(*json::parse(c.in));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
  EXPECT_EQ(MailScope(), MailScope(MailScope::Inboxes{}));
}

TEST(MailScope, Refusals) {
  struct Case {
    std::string_view in;
    std::string text;
    std::string value;
  };
  const std::string names = "expected one of `Inboxes`, `Starred`, `Mailbox`";
  const std::vector<Case> cases = {
      {R"("inboxes")", "unknown variant `inboxes`, " + names + " at line 1 column 9",
       "unknown variant `inboxes`, " + names},
      {R"({"Trash":"x"})", "unknown variant `Trash`, " + names + " at line 1 column 8",
       "unknown variant `Trash`, " + names},
      {R"("Mailbox")", "invalid type: unit variant, expected newtype variant at line 1 column 9",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Mailbox":null})", "invalid type: null, expected a string at line 1 column 15",
       "invalid type: null, expected a string"},
      {R"({"Mailbox":7})", "invalid type: integer `7`, expected a string at line 1 column 12",
       "invalid type: integer `7`, expected a string"},
      {R"({"Starred":"x"})", "invalid type: string \"x\", expected unit at line 1 column 14",
       "invalid type: string \"x\", expected unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<MailScope>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.text);
    auto v = json::from_value<MailScope>(*json::parse(c.in));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.value);
  }
}

}  // namespace
}  // namespace orvel_core::mailbox
