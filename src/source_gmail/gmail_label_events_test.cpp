#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"

namespace source_gmail {
namespace label_event_cases {

class GmailLabelEvents : public testing::GmailFixture {
 protected:
  SourceResult<std::optional<std::set<std::string>>> since(std::vector<std::string> labels,
                                                           std::string start = "100") {
    auto g = gmail();
    return run(g->label_events_since(std::move(labels), std::move(start)));
  }
};

std::string label_page(std::string records, std::optional<std::string> next = std::nullopt) {
  std::string out = R"({"history":[)" + records + R"(],"historyId":"900")";
  if (next) out += R"(,"nextPageToken":")" + *next + "\"";
  return out + "}";
}
std::string label_record(std::string kind, std::string id, std::string labels) {
  return R"({")" + kind + R"(":[{"message":{"id":")" + id + R"(","threadId":"t1"},"labelIds":[)" +
         labels + "]}]}";
}

const std::string kQuery =
    "/gmail/v1/users/me/history?startHistoryId=100&historyTypes=labelAdded&maxResults=500&"
    "fields=history%28labelsAdded%2ClabelsRemoved%29%2ChistoryId%2CnextPageToken&"
    "historyTypes=labelRemoved";

TEST_F(GmailLabelEvents, CollectsTheMessagesWhoseWatchedLabelsChanged) {
  http_->answer(200, label_page(label_record("labelsAdded", "m1", R"("Label_1")") + "," +
                                    label_record("labelsAdded", "m2", R"("Other","INBOX")") + "," +
                                    label_record("labelsAdded", "m3", R"("Other")"),
                                "p2"));
  http_->answer(200, label_page(label_record("labelsRemoved", "m1", R"("Label_1")") + "," +
                                label_record("labelsRemoved", "m4", R"("Label_1")")));
  auto r = since({"acct7:g:l:Label_1", "acct7:g:l:INBOX", "acct8:g:l:Other", "Other"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (std::set<std::string>{"acct7:g:m:m1", "acct7:g:m:m2", "acct7:g:m:m4"}));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].url.ends_with(kQuery)) << sent[0].url;
  EXPECT_TRUE(sent[1].url.ends_with(kQuery + "&pageToken=p2")) << sent[1].url;
  EXPECT_EQ(sent[0].answer_limit, 4'194'304u);
}

TEST_F(GmailLabelEvents, LabelsOfAnotherAccountWatchNothingButEveryPageIsRead) {
  http_->answer(200, label_page(label_record("labelsAdded", "m1", R"("Label_1")"), "p2"));
  http_->answer(200, label_page(label_record("labelsAdded", "m2", R"("Label_1")")));
  auto r = since({"acct8:g:l:Label_1"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->empty());
  EXPECT_EQ(http_->sent().size(), 2u);
}

TEST_F(GmailLabelEvents, AnEventOutsideTheWatchedLabelsIsNotChecked) {
  // Gmail's ids never hold a dot; the event is not one the caller watches.
  http_->answer(200, R"({"history":[{"labelsAdded":[{"message":{"id":"a.b"},"labelIds":["Other"]},)"
                     R"({"message":{"id":"m1"},"labelIds":["Label_1"]}]}],"historyId":"900"})");
  auto r = since({"acct7:g:l:Label_1"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (std::set<std::string>{"acct7:g:m:m1"}));
}

TEST_F(GmailLabelEvents, AHistoryThatCannotBeWalkedHasNoAnswer) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool second_page;
    bool absent;
  } cases[] = {
      {"gone", 404, R"({"error":{"code":404,"message":"Requested entity was not found."}})", false,
       true},
      {"a refused page token", 400, R"({"error":{"code":400,"message":"Invalid pageToken"}})", true,
       true},
      {"a refusal", 403,
       R"({"error":{"code":403,"message":"Forbidden","status":"PERMISSION_DENIED"}})", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.second_page)
      http_->answer(200, label_page(label_record("labelsAdded", "m1", R"("Label_1")"), "p2"));
    http_->answer(c.status, c.body);
    auto r = since({"acct7:g:l:Label_1"});
    if (c.absent) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      auto* p = std::get_if<SourceError::Provider>(&r.error().v);
      ASSERT_NE(p, nullptr) << r.error();
      EXPECT_EQ(p->value.kind, orvel_source::FailureKind::Permission);
    }
  }
}

// Scripts a history of 200 pages, the last with a next page token or not.
void two_hundred_pages(testing::ScriptedHttp& http, bool ends_on_the_last) {
  for (int i = 1; i < 200; ++i)
    http.answer(200,
                label_page(label_record("labelsAdded", "m" + std::to_string(i), R"("Label_1")"),
                           "p" + std::to_string(i + 1)));
  http.answer(200,
              label_page(label_record("labelsAdded", "m200", R"("Label_1")"),
                         ends_on_the_last ? std::nullopt : std::optional<std::string>("p201")));
}

TEST_F(GmailLabelEvents, AHistoryEndingOnItsTwoHundredthPageGivesTheSet) {
  two_hundred_pages(*http_, true);
  auto r = since({"acct7:g:l:Label_1"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->size(), 200u);
  EXPECT_EQ(http_->sent().size(), 200u);
}

TEST_F(GmailLabelEvents, AHistoryLongerThanTwoHundredPagesHasNoAnswer) {
  two_hundred_pages(*http_, false);
  http_->answer(200, label_page(""));
  auto r = since({"acct7:g:l:Label_1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(http_->sent().size(), 200u);
  EXPECT_EQ(http_->left(), 1u);
}

}  // namespace label_event_cases
}  // namespace source_gmail
