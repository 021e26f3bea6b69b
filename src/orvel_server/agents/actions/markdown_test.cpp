#include "orvel_server/agents/actions/markdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/time_testing.hpp"

namespace orvel_server::agents::actions {
namespace {

namespace json = orvel_core::json;
namespace tt = orvel_core::time::testing;

json::Value value(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The person's clock: Paris, late 2024, the default formats.
struct LocalTime {
  tt::ScopedTz tz{"Europe/Paris"};
  tt::ScopedZoneOverride zone;
  tt::ScopedFormats formats{std::nullopt};
  tt::ScopedNow now{tt::utc_ms(2024, 12, 1), false};
};

TEST(ConversationMarkdown, OneMessageWithTwoRecipientsAndAnAttachment) {
  LocalTime local;
  const auto c = value(R"({"conversation":"a1:c1","subject":"Plans *for* #Friday_","earlier":false,"total":1,
    "messages":[{"id":"m1","from":{"address":"ana@example.org","name":"Ana"},
      "to":[{"address":"bo@example.org","name":"Bo"},{"address":"cy@example.org","name":""}],
      "cc":[{"address":"dee@example.org","name":"Dee"}],
      "date":"2023-11-14T16:05:00Z","unread":true,"text":"Hello *all*\r\nSee _you_  \r\n\r\n","text_cut":false,
      "attachments":[{"name":"plan.pdf","original_name":"Plan \u202egpj.pdf","part":"2"}]}]})");
  EXPECT_EQ(markdown({c}),
            "# Plans *for* #Friday_\n"
            "\n"
            "**Ana** <ana@example.org> \u00b7 Tuesday 14 November 2023 at 17:05\n"
            "To: Bo, cy@example.org\n"
            "\n"
            "Hello *all*\n"
            "See _you_\n"
            "Attachment: Plan gpj.pdf\n"
            "\n");
}

TEST(ConversationMarkdown, MessagesAndConversationsInOrder) {
  LocalTime local;
  const auto first = value(R"({"subject":"One","messages":[
      {"from":{"address":"a@x.org","name":"A"},"date":"","text":"first"},
      {"from":{"address":"b@x.org","name":"B"},"text":"second"}]})");
  const auto second = value(R"({"subject":"Two","messages":[]})");
  const auto third = value(R"({"messages":[{"text":"  "}]})");
  EXPECT_EQ(markdown({first, second, third}),
            "# One\n\n"
            "**A** <a@x.org> \u00b7 \n\nfirst\n\n"
            "---\n\n"
            "**B** <b@x.org> \u00b7 \n\nsecond\n\n"
            "# Two\n\n"
            "# \n\n"
            "**** <> \u00b7 \n\n\n\n");
  EXPECT_EQ(markdown({}), "");
}

TEST(ConversationMarkdown, FieldsOfAnotherTypeCountAsAbsent) {
  LocalTime local;
  const auto c = value(R"({"subject":7,"messages":[{"from":"ana","date":5,"to":{"name":"x"},
      "text":["t"],"attachments":"f"}]})");
  EXPECT_EQ(markdown({c}), "# \n\n**** <> \u00b7 \n\n(No text)\n\n");
  EXPECT_EQ(markdown({value(R"({"messages":{"a":1}})"), value("[1]")}), "# \n\n# \n\n");
}

TEST(ConversationMarkdown, Recipients) {
  LocalTime local;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([{}])", ""},
      {R"([{},{}])", "To: , \n"},
      {R"([])", ""},
      {R"([{"name":"","address":"a@x.org"},{"name":"Bo"}])", "To: a@x.org, Bo\n"},
  };
  for (const auto& [to, line] : cases) {
    const auto c = value(std::string(R"({"subject":"s","messages":[{"text":"t","to":)") + std::string(to) + "}]}");
    EXPECT_EQ(markdown({c}), "# s\n\n**** <> \u00b7 \n" + std::string(line) + "\nt\n\n") << to;
  }
}

TEST(ConversationMarkdown, Bodies) {
  LocalTime local;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("one\r\ntwo  \r\n")", "one\ntwo\n"},
      {R"("   ")", "\n"},
      {R"("")", "(No text)\n"},
      {R"(null)", "(No text)\n"},
      {R"("a\rb\r")", "a\rb\n"},
      {R"("tab\t\u3000\n")", "tab\n"},
  };
  for (const auto& [text, want] : cases) {
    const auto c = value(std::string(R"({"subject":"s","messages":[{"text":)") + std::string(text) + "}]}");
    EXPECT_EQ(markdown({c}), "# s\n\n**** <> \u00b7 \n\n" + std::string(want) + "\n") << text;
  }
}

TEST(ConversationMarkdown, Dates) {
  LocalTime local;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2023-11-14T16:05:00Z", "Tuesday 14 November 2023 at 17:05"},
      {"2024-07-01T09:30:59Z", "Monday 1 July 2024 at 11:30"},
      {"+2024-+07-01T09:30:00Z", "Monday 1 July 2024 at 11:30"},
      {"2024-07-01T09:30:00:99Z", "Monday 1 July 2024 at 11:30"},
      // Counted on, not checked: 13 months run into the next year.
      {"2023-13-01T00:00:00Z", "Monday 1 January 2024 at 01:00"},
      {"2023-11-14T16:05:00+01:00", "2023-11-14T16:05:00+01:00"},
      {"2023-11-14T16:05Z", "2023-11-14T16:05Z"},
      {"2023-11-14 16:05:00Z", "2023-11-14 16:05:00Z"},
      {"2023-11-14t16:05:00z", "2023-11-14t16:05:00z"},
      {"2023-11-xxT16:05:00Z", "2023-11-xxT16:05:00Z"},
      {"2023--11-14T16:05:00Z", "2023--11-14T16:05:00Z"},
      {"2023-11-14T+-1:05:00Z", "2023-11-14T+-1:05:00Z"},
      {"2023-11-14T16: 5:00Z", "2023-11-14T16: 5:00Z"},
      {"Z", "Z"},
  };
  for (const auto& [date, want] : cases) {
    const auto c = value(std::string(R"({"subject":"s","messages":[{"text":"t","date":")") + std::string(date) +
                         "\"}]}");
    EXPECT_EQ(markdown({c}), "# s\n\n**** <> \u00b7 " + std::string(want) + "\n\nt\n\n") << date;
  }
}

TEST(ConversationMarkdown, ShownNames) {
  EXPECT_EQ(who(value(R"({"name":"Ana","address":"a@x.org"})")), "Ana");
  EXPECT_EQ(who(value(R"({"name":"","address":"a@x.org"})")), "a@x.org");
  EXPECT_EQ(who(value(R"({"name":null,"address":""})")), "");
  EXPECT_EQ(who(value(R"({"name":" ","address":"a@x.org"})")), " ");
  EXPECT_EQ(who(value(R"({"address":3})")), "");
  EXPECT_EQ(who(value(R"("Ana")")), "");
}

TEST(ConversationMarkdown, AttachmentNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"original_name":"report.pdf","name":"r.pdf"})", "report.pdf"},
      {R"({"original_name":"a\u202eb\u200e\u0007\u2028.txt","name":"r"})", "ab\u2028.txt"},
      {R"({"original_name":"\u200f\u202a\ufeff","name":"\u200estored"})", "\u200estored"},
      {R"({"original_name":"  ","name":"stored.txt"})", "stored.txt"},
      {R"({"original_name":" x ","name":"y"})", " x "},
      {R"({"original_name":7,"name":"y\u0001"})", "y"},
      {R"({"name":"\u0001"})", "\u0001"},
      {R"({})", ""},
  };
  for (const auto& [attachment, want] : cases) EXPECT_EQ(file_name(value(attachment)), want) << attachment;
}

}  // namespace
}  // namespace orvel_server::agents::actions
