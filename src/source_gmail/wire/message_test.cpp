#include "source_gmail/wire/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "source_gmail/answers_decode.hpp"
#include "source_gmail/wire/testing.hpp"

namespace source_gmail {
namespace {

using orvel_core::json::parse;

using testing::path_of;
using testing::place_of;
using testing::Reports;
using testing::words_of;

Message only_id(std::string id, std::string thread) {
  Message m;
  m.id = std::move(id);
  m.thread_id = std::move(thread);
  return m;
}

TEST(MessageRecord, ReadsEveryFieldOfAMetadataAnswer) {
  auto r = http::decode<Message>("messages.get", std::string_view(R"({
    "id": "18c1f", "threadId": "18c0a", "labelIds": ["INBOX", "UNREAD", "Label_3"],
    "snippet": "Hi there", "sizeEstimate": 4821, "historyId": "987654",
    "internalDate": "1700000000000", "raw": "ignored",
    "payload": {"partId": "", "mimeType": "text/plain", "filename": "",
                "headers": [{"name": "Subject", "value": "Hi"}], "body": {"size": 3}}})"));
  ASSERT_TRUE(r) << words_of(r.error());
  EXPECT_EQ(r->id, "18c1f");
  EXPECT_EQ(r->thread_id, "18c0a");
  EXPECT_EQ(r->label_ids, (std::vector<std::string>{"INBOX", "UNREAD", "Label_3"}));
  EXPECT_EQ(r->snippet, std::optional<std::string>("Hi there"));
  EXPECT_EQ(r->size_estimate, std::optional<uint32_t>(4821));
  EXPECT_EQ(r->history_id, 987654u);
  EXPECT_EQ(r->internal_date, std::optional<int64_t>(1700000000000));
  ASSERT_TRUE(r->payload);
  EXPECT_EQ(r->payload->header("SUBJECT"), std::optional<std::string_view>("Hi"));
}

TEST(MessageRecord, DefaultsAndFailures) {
  struct Case {
    const char* json;
    std::optional<Message> want;
    const char* failure = "";
  };
  Message with_history = only_id("m1", "m1");
  with_history.history_id = 123;
  std::vector<Case> cases = {
      {R"({"id":"m1"})", only_id("m1", "m1")},
      {R"({"id":"m1","threadId":""})", only_id("m1", "m1")},
      {R"({"id":"","threadId":""})", only_id("", "")},
      {R"({"id":"m1","historyId":"123"})", with_history},
      {R"({"id":"m1","historyId":123})", with_history},
      {R"({"id":"m1","historyId":"+123"})", with_history},
      {R"({"id":"m1","historyId":"12a"})", only_id("m1", "m1")},
      {R"({"id":"m1","historyId":-5})", only_id("m1", "m1")},
      {R"({"id":"m1","historyId":null})", only_id("m1", "m1")},
      {R"({"id":"m1","sizeEstimate":null,"snippet":null,"payload":null,"internalDate":null})",
       only_id("m1", "m1")},
      {R"(["m1"])", only_id("m1", "m1")},
      {R"({"threadId":"t"})", {}, "(the answer)"},
      {R"({"id":5})", {}, "id"},
      {R"({"id":"m1","sizeEstimate":"5"})", {}, "sizeEstimate"},
      {R"({"id":"m1","sizeEstimate":4294967296})", {}, "sizeEstimate"},
      {R"({"id":"m1","sizeEstimate":2048.0})", {}, "sizeEstimate"},
      {R"({"id":"m1","threadId":null})", {}, "threadId"},
      {R"({"id":"m1","labelIds":null})", {}, "labelIds"},
      {R"({"id":"m1","internalDate":"soon"})", {}, "internalDate"},
      {R"({"id":"m1","id":"m1"})", {}, "(the answer)"},
      {"[]", {}, "(the answer)"},
      {R"(["m1","t",[],null,null,null,null,0,9])", {}, "(the answer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = http::decode<Message>("messages.get", std::string_view(c.json));
    if (c.want) {
      ASSERT_TRUE(r) << words_of(r.error());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(path_of(r.error()), c.failure);
    }
  }
}

TEST(MessageRecord, FailureWordsNameTheRecord) {
  auto empty = http::decode<Message>("messages.get", std::string_view("[]"));
  ASSERT_FALSE(empty);
  auto e = orvel_core::json::from_text<WireMessage>("[]");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("struct WireMessage with 8 elements"), std::string::npos)
      << e.error().message;
  auto s = orvel_core::json::from_text<WireMessage>(R"("m1")");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("struct WireMessage"), std::string::npos);
  auto d = orvel_core::json::from_text<WireMessage>(R"({"id":"m","internalDate":true})");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("invalid message date"), std::string::npos) << d.error().message;
}

TEST(RawRecord, KeepsTheTextAsReceived) {
  auto r = http::decode<Raw>("messages.get", std::string_view(R"({"raw":"RnJvbTo-_w==","id":"x"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw, "RnJvbTo-_w==");
  EXPECT_TRUE(http::decode<Raw>("messages.get", std::string_view(R"(["abc"])")));
  EXPECT_FALSE(http::decode<Raw>("messages.get", std::string_view("{}")));
  EXPECT_FALSE(http::decode<Raw>("messages.get", std::string_view(R"({"raw":"a","raw":"a"})")));
  auto e = orvel_core::json::from_text<Raw>("[]");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("struct Raw with 1 element"), std::string::npos) << e.error().message;
}

TEST(ListingRecord, ReadsIdsLenientlyAndTheTokenStrictly) {
  struct Case {
    const char* json;
    bool ok;
    std::vector<Id> ids;
    std::optional<std::string> token;
    std::string reports;
  };
  const std::string kListed = "source-gmail: a listed message of the wrong shape left out\n";
  std::vector<Case> cases = {
      {"{}", true, {}, std::nullopt, ""},
      {R"({"messages":[{"id":"a","threadId":"t"}],"resultSizeEstimate":1})", true, {{"a", "t"}}, {}, ""},
      {R"({"messages":{},"nextPageToken":"p2"})", true, {}, "p2", ""},
      {R"({"messages":[{"threadId":"t"},{"id":"b"}],"nextPageToken":null})", true, {{"b", "b"}}, {},
       kListed},
      {R"([[],null])", true, {}, std::nullopt, ""},
      {R"({"nextPageToken":5})", false, {}, {}, ""},
      {"[]", false, {}, {}, ""},
      {R"([[]])", false, {}, {}, ""},
      {R"([[],null,1])", false, {}, {}, ""},
      {R"({"messages":[],"messages":[]})", false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Reports reports;
    auto r = http::decode<Listing>("messages.list", std::string_view(c.json));
    std::string reported = reports.take();
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) continue;  // a failed answer is reported by the decoder
    EXPECT_EQ(reported, c.reports);
    EXPECT_EQ(r->messages.items, c.ids);
    EXPECT_EQ(r->next_page_token, c.token);
  }
  auto e = orvel_core::json::from_text<Listing>("[]");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("struct Listing with 2 elements"), std::string::npos);
}

TEST(ThreadRecord, KeepsTheMessagesThatRead) {
  struct Case {
    const char* json;
    bool ok;
    std::vector<std::string> ids;
    std::string reports;
  };
  const std::string kItem = "source-gmail: a list item of the wrong shape left out\n";
  const std::string kList = "source-gmail: a list of the wrong shape left out\n";
  std::vector<Case> cases = {
      {"{}", true, {}, ""},
      {"[]", true, {}, ""},
      {R"({"id":"t","messages":[{"id":"a"},"stray",{"id":"b","threadId":"t"}],"x":1})", true,
       {"a", "b"}, kItem},
      {R"({"messages":[{"id":"a","sizeEstimate":"big"},{"id":"b"}]})", true, {"b"}, kItem},
      {R"({"messages":null})", true, {}, ""},
      {R"({"messages":{"id":"a"}})", true, {}, kList},
      {R"({"messages":[],"messages":[]})", false, {}, ""},
      {R"([[],[]])", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Reports reports;
    auto r = http::decode<Thread>("threads.get", std::string_view(c.json));
    std::string reported = reports.take();
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) continue;  // a failed answer is reported by the decoder
    EXPECT_EQ(reported, c.reports);
    std::vector<std::string> ids;
    for (const auto& m : r->messages.items) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids);
  }
  // A message of a thread without thread id takes its own id.
  auto r = http::decode<Thread>("threads.get", std::string_view(R"({"messages":[{"id":"a"}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->messages.items.at(0).thread_id, "a");
  auto e = orvel_core::json::from_text<Thread>("7");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("struct Thread"), std::string::npos);
}

TEST(ThreadRecord, RepeatedKeyOfAnElementReadsTheLastValue) {
  auto v = parse(R"({"messages":[{"id":"a","id":"b"}]})");
  ASSERT_TRUE(v);
  auto t = orvel_core::json::from_value<Thread>(*v);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->messages.items.size(), 1u);
  EXPECT_EQ(t->messages.items[0].id, "b");
}

}  // namespace
}  // namespace source_gmail
