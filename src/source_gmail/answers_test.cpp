#include "source_gmail/answers.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace source_gmail {
namespace {

using orvel_source::SourceError;

// A Gmail refusal as the API words it; none of the answer records fits it.
constexpr const char* kGmailError =
    R"({"error":{"code":404,"message":"Requested entity was not found.","errors":[{"message":"Requested entity was not found.","domain":"global","reason":"notFound"}],"status":"NOT_FOUND"}})";

// "reason at place" of a provider failure, the form the diagnostic line shows.
std::string reason_at(const SourceError& e) {
  auto* p = std::get_if<SourceError::Provider>(&e.v);
  if (p == nullptr) return "<not a provider failure>";
  return std::string(p->value.reason_at().view());
}

TEST(AnswerCheck, JudgesRecordedAnswersPerKind) {
  struct Case {
    const char* name;
    std::string kind;
    std::string body;
    std::string want;  // the line, or "error " and the failure's reason with its place
  };
  std::vector<Case> cases = {
      // history.list
      {"history page", "history.list",
       R"({"history":[{"id":"10","messagesAdded":[{"message":{"id":"m1","threadId":"t1"}}]},
                      {"id":"11","labelsAdded":[{"message":{"id":"m1"},"labelIds":["STARRED"]},
                                                {"message":{"id":"m2"},"labelIds":["STARRED"]}]}],
           "historyId":"11","nextPageToken":"p2"})",
       "ok records=2 events=3 next=true"},
      {"empty history page", "history.list", R"({"historyId":"5"})",
       "ok records=0 events=0 next=false"},
      {"history record of the wrong shape", "history.list",
       R"({"historyId":"5","history":[7,{"id":"6"}]})", "ok records=1 events=0 next=false"},
      {"history without its id", "history.list", R"({"history":[]})",
       "error invalidJsonShape at history.list (the answer): missing field historyId"},
      {"history id a number", "history.list", R"({"historyId":5})",
       "error invalidJsonShape at history.list historyId: the wrong type (integer where a string "
       "was expected)"},
      {"history malformed", "history.list", R"({"historyId":"5","history":[{"id":"6"})",
       "error invalidJsonShape at history.list history: cut short"},
      {"history error answer", "history.list", kGmailError,
       "error invalidJsonShape at history.list (the answer): missing field historyId"},
      // labels.list
      {"labels", "labels.list",
       R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"},
                     {"id":"Label_1","name":"Work","type":"user","color":{"backgroundColor":"#000000","textColor":"#ffffff"}}]})",
       "ok labels=2"},
      {"labels with one of the wrong shape", "labels.list",
       R"({"labels":[{"name":"no id"},{"id":"A"}]})", "ok labels=1"},
      {"labels not an object", "labels.list", R"([[],[]])",
       "error invalidJsonShape at labels.list (the answer): not JSON at line 1 column 5"},
      {"labels a string", "labels.list", R"("labels")",
       "error invalidJsonShape at labels.list (the answer): the wrong type (string where struct "
       "Labels was expected)"},
      {"labels cut short", "labels.list", R"({"labels":[{"id":"A"})",
       "error invalidJsonShape at labels.list labels: cut short"},
      // An error answer has no labels member, which is no misfit for a list.
      {"labels error answer", "labels.list", kGmailError, "ok labels=0"},
      // labels.create and messages.send
      {"created label", "labels.create", R"({"id":"Label_12","name":"Work","type":"user"})",
       "ok id=8 thread=0"},
      {"sent message", "messages.send", R"({"id":"18c1f","threadId":"18c1e","labelIds":["SENT"]})",
       "ok id=5 thread=5"},
      {"sent message without id", "messages.send", R"({"threadId":"18c1e"})",
       "error invalidJsonShape at messages.send (the answer): missing field id"},
      {"sent message id a number", "messages.send", R"({"id":5})",
       "error invalidJsonShape at messages.send id: the wrong type (integer where a string was "
       "expected)"},
      {"created label error answer", "labels.create", kGmailError,
       "error invalidJsonShape at labels.create (the answer): missing field id"},
      {"sent message followed by text", "messages.send", R"({"id":"a"} {"id":"b"})",
       "error invalidJsonShape at messages.send (the answer): not JSON at line 1 column 12"},
      {"empty body", "messages.send", "",
       "error invalidJsonShape at messages.send (the answer): cut short"},
      // Kinds it does not handle.
      {"unknown kind", "drafts.get", R"({"id":"d1"})", "unknown"},
      {"kind is case-sensitive", "Labels.list", R"({})", "unknown"},
      {"empty kind", "", "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer_check(c.kind, c.body);
    std::string got;
    if (!r)
      got = "error " + reason_at(r.error());
    else if (auto* line = std::get_if<std::string>(&*r))
      got = *line;
    else
      got = "unknown";
    EXPECT_EQ(got, c.want);
  }
}

TEST(AnswerCheck, TakesTheBodyAsBytes) {
  std::string body = R"({"id":"abc"})";
  auto r = answer_check("labels.create", std::as_bytes(std::span(body.data(), body.size())));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Verdict(std::string("ok id=3 thread=0")));
}

TEST(AnswerCheck, NeverCopiesAnswerTextIntoTheLine) {
  // Ids are told by their length, so an id that holds a line break cannot break the line.
  auto r = answer_check("messages.send", R"({"id":"a\nb","threadId":"ok x=1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Verdict(std::string("ok id=3 thread=6")));
}

TEST(ProfileAnswer, ReadsTheAccountOfAProfile) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<ProfileAnswer> want;
    std::string failure;  // "protocol", or the provider failure's reason with its place
  };
  std::vector<Case> cases = {
      {"full profile",
       R"({"emailAddress":"ada@example.com","messagesTotal":1204,"threadsTotal":900,"historyId":"884211"})",
       ProfileAnswer{"ada@example.com", "884211", 1204}, ""},
      {"numbers as numbers and strings",
       R"({"emailAddress":"a@b","historyId":42,"messagesTotal":"7"})",
       ProfileAnswer{"a@b", "42", 7}, ""},
      {"no total", R"({"emailAddress":"a@b","historyId":"0042"})",
       ProfileAnswer{"a@b", "0042", std::nullopt}, ""},
      {"address without @", R"({"emailAddress":"nobody","historyId":"123"})", std::nullopt,
       "protocol"},
      {"empty address", R"({"emailAddress":"","historyId":"123"})", std::nullopt, "protocol"},
      {"no address", R"({"historyId":"1"})", std::nullopt,
       "invalidJsonShape at getProfile (the answer): missing field emailAddress"},
      {"history id not digits", R"({"emailAddress":"a@b","historyId":"12a"})", std::nullopt,
       "invalidJsonShape at getProfile historyId: historyId"},
      {"bad total", R"({"emailAddress":"a@b","historyId":"1","messagesTotal":-4})", std::nullopt,
       "invalidJsonShape at getProfile messagesTotal: messagesTotal"},
      {"a string", R"("x")", std::nullopt,
       "invalidJsonShape at getProfile (the answer): the wrong type (string where struct Profile "
       "was expected)"},
      {"malformed", R"({"emailAddress":"a@b",)", std::nullopt,
       "invalidJsonShape at getProfile (the answer): cut short"},
      {"error answer", kGmailError, std::nullopt,
       "invalidJsonShape at getProfile (the answer): missing field emailAddress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = profile_answer(c.body);
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.failure == "protocol")
      EXPECT_EQ(r.error(), SourceError(SourceError::Protocol{}));
    else
      EXPECT_EQ(reason_at(r.error()), c.failure);
  }
}

}  // namespace
}  // namespace source_gmail
