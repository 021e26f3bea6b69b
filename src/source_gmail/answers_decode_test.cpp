#include "source_gmail/answers_decode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "source_gmail/answers_records.hpp"
#include "source_gmail/testing.hpp"

namespace source_gmail::http {
namespace {

using orvel_core::json::Error;
using orvel_core::json::Value;
using orvel_source::SourceError;

Step member(std::string name) {
  return Step{Step::Kind::Member, 0, std::move(name)};
}
Step index(uint64_t i) {
  return Step{Step::Kind::Index, i, {}};
}

// The message of a decode failure, checking that it is the shape failure.
std::string message_of(const SourceError& e) {
  auto* p = std::get_if<SourceError::Provider>(&e.v);
  if (p == nullptr) return "<not a provider failure>";
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::InvalidResponse);
  EXPECT_EQ(p->value.reason, "invalidJsonShape");
  EXPECT_EQ(p->value.status, std::nullopt);
  EXPECT_EQ(p->value.retry_after, std::nullopt);
  return std::string(p->value.at().value_or("<no place>"));
}

using source_gmail::testing::LogEnv;

TEST(GmailFieldPath, BuildsTheTextFromTheSteps) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no steps", {}, "(the answer)"},
      {"names and an index",
       {member("payload"), member("headers"), index(2), member("name")},
       "payload.headers[2].name"},
      {"index after a name has no dot",
       {member("messages"), index(0), member("id")},
       "messages[0].id"},
      {"index at the root", {index(3)}, "[3]"},
      {"hyphen in a name", {member("history"), index(1), member("a-b")}, "history[1].?"},
      {"41 bytes", {member(std::string(41, 'a'))}, "?"},
      {"40 bytes", {member(std::string(40, 'a'))}, std::string(40, 'a')},
      {"empty name", {member("")}, "?"},
      {"dot in a name", {member("a.b")}, "?"},
      {"non-ASCII letter", {member("caf\xc3\xa9")}, "?"},
      {"digits and underscore", {member("label_1")}, "label_1"},
      {"choice name", {member("payload"), Step{Step::Kind::Choice, 0, "Text"}}, "payload.Text"},
      {"unknown at the root keeps its dot", {Step{}}, ".?"},
      {"unknown after an index", {index(1), Step{}}, "[1].?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(field_path(c.steps), c.want);
  }
}

TEST(GmailWhatWasWrong, WordsEachKindOfFailure) {
  struct Case {
    Error error;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"missing field `id`", 1, 2}, "missing field id"},
      {{"missing field `id", 1, 2}, "missing field id"},
      {{"invalid type: integer `5`, expected a string", 1, 9},
       "the wrong type (integer where a string was expected)"},
      {{"invalid type: floating point `1.5`, expected u64", 1, 9},
       "the wrong type (floating where u64 was expected)"},
      {{"invalid type: string \"x\", expected struct Profile", 1, 3},
       "the wrong type (string where struct Profile was expected)"},
      {{"invalid type: null", 1, 3}, "the wrong type (null where ? was expected)"},
      {{"invalid value: integer `-1`, expected u64", 1, 3}, "a value out of range"},
      {{"invalid length 1, expected struct Profile with 3 elements", 1, 3},
       "the wrong number of items"},
      {{"duplicate field `labels`", 1, 20}, "field labels written twice"},
      {{"unknown variant `x`, expected `a` or `b`", 1, 3}, "an unknown kind"},
      {{"invalid digit found in string", 1, 3}, "invalid digit found in string"},
      {{"historyId at line 1 column 5", 0, 0}, "historyId"},
      {{"a `quoted` thing", 1, 3}, "a value that doesn't fit"},
      {{std::string(80, 'a'), 1, 3}, "a value that doesn't fit"},
      {{std::string(79, 'a'), 1, 3}, std::string(79, 'a')},
      {{"EOF while parsing a value", 1, 1}, "cut short"},
      {{"EOF while parsing a string", 1, 7}, "cut short"},
      {{"expected `:`", 2, 7}, "not JSON at line 2 column 7"},
      {{"trailing characters", 1, 3}, "not JSON at line 1 column 3"},
      {{"recursion limit exceeded", 1, 128}, "not JSON at line 1 column 128"},
      {{"lone leading surrogate in hex escape", 1, 12}, "not JSON at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(what_was_wrong(c.error), c.want);
  }
}

TEST(GmailDecode, PlacesEachMisfit) {
  struct Case {
    const char* name;
    std::string call;
    std::string body;
    std::string want;  // the failure's message
  };
  std::vector<Case> cases = {
      {"a string for a record", "getProfile", R"("x")",
       "getProfile (the answer): the wrong type (string where struct Profile was expected)"},
      {"a member of the wrong type", "getProfile", R"({"emailAddress":5,"historyId":"1"})",
       "getProfile emailAddress: the wrong type (integer where a string was expected)"},
      {"a missing member", "getProfile", R"({"historyId":"1"})",
       "getProfile (the answer): missing field emailAddress"},
      {"a value reader's failure", "getProfile", R"({"emailAddress":"a@b","historyId":"12a"})",
       "getProfile historyId: historyId"},
      {"a repeated member", "getProfile",
       R"({"emailAddress":"a@b","emailAddress":"a@b","historyId":"1"})",
       "getProfile (the answer): field emailAddress written twice"},
      {"cut short", "getProfile", R"({"emailAddress":"a@b")", "getProfile (the answer): cut short"},
      {"cut short inside a value", "getProfile", R"({"emailAddress":"a@)",
       "getProfile emailAddress: cut short"},
      {"empty", "history.list", "", "history.list (the answer): cut short"},
      {"text after the value", "drafts.get", "{}x",
       "drafts.get (the answer): not JSON at line 1 column 3"},
      {"text after a record", "labels.create", "{\"id\":\"L\"}\n  ]",
       "labels.create (the answer): not JSON at line 2 column 3"},
      {"syntax inside a list item", "history.list",
       R"({"historyId":"1","history":[{"id":1},{"id":]})",
       "history.list history[1].id: not JSON at line 1 column 44"},
      {"a missing colon", "getProfile", R"({"emailAddress" "a@b"})",
       "getProfile emailAddress: not JSON at line 1 column 17"},
      {"nested record path", "history.list", R"({"historyId":"1","nextPageToken":5})",
       "history.list nextPageToken: the wrong type (integer where a string was expected)"},
      {"positional form too short", "history.list", R"(["55"])",
       "history.list (the answer): the wrong number of items"},
      {"positional form too long", "labels.create", R"(["a","b","c"])",
       "labels.create (the answer): not JSON at line 1 column 10"},
      {"invalid UTF-8 in a string", "getProfile", "{\"emailAddress\":\"\xff\",\"historyId\":\"1\"}",
       "getProfile emailAddress: not JSON at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call == "drafts.get" ? decode<Value>(c.call, c.body).map([](Value) { return 0; })
             : c.call == "getProfile"
                 ? decode<Profile>(c.call, c.body).map([](Profile) { return 0; })
             : c.call == "labels.create"
                 ? decode<Id>(c.call, c.body).map([](Id) { return 0; })
                 : decode<HistoryPage>(c.call, c.body).map([](HistoryPage) { return 0; });
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), c.want);
  }
}

TEST(GmailDecode, RefusesNestingDeeperThanTheLimit) {
  auto r = decode<Value>("drafts.get", std::string(200, '['));
  ASSERT_FALSE(r);
  std::string want = "drafts.get ";
  for (int i = 0; i < 127; ++i) want += "[0]";
  want += ": not JSON at line 1 column 128";
  EXPECT_EQ(message_of(r.error()), want);
}

TEST(GmailDecode, ReadsAFittingAnswerWithWhiteSpaceAround) {
  auto r = decode<Profile>("getProfile", " \n{\"emailAddress\":\"a@b\",\"historyId\":7}\r\n\t ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->email_address, "a@b");
  EXPECT_EQ(r->history_id.value, "7");
}

TEST(GmailDecode, WritesTheDiagnosticLineOnlyWhenAsked) {
  LogEnv keep;
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string want;
  };
  std::vector<Case> cases = {
      {"set", "1", "source-gmail: an answer didn't fit: getProfile (the answer): cut short\n"},
      {"set but empty", "",
       "source-gmail: an answer didn't fit: getProfile (the answer): cut short\n"},
      {"unset", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env)
      setenv("ORVEL_LOG", c.env->c_str(), 1);
    else
      unsetenv("ORVEL_LOG");
    ::testing::internal::CaptureStderr();
    auto r = decode<Profile>("getProfile", "{");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r);
    EXPECT_EQ(err, c.want);
  }
}

}  // namespace
}  // namespace source_gmail::http
