#include "source_gmail/answers_records.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "source_gmail/answers_decode.hpp"
#include "source_gmail/wire/testing.hpp"

namespace source_gmail {
namespace {

using orvel_core::json::parse;
using orvel_core::json::Value;

Value json(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

using testing::place_of;
using testing::Reports;

// Decodes each case's JSON as T under `call`: the record when the case
// wants one, else the place of the failure.
template <class T, class Case>
void check_decodes(std::string_view call, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = http::decode<T>(call, std::string_view(c.json));
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(place_of(r.error()), c.failure);
    }
  }
}

constexpr const char* kItem = "source-gmail: a list item of the wrong shape left out\n";
constexpr const char* kList = "source-gmail: a list of the wrong shape left out\n";
constexpr const char* kEvent = "source-gmail: a history event of the wrong shape left out\n";

TEST(TextOrNumberReader, TakesDigitsAsTextAndUnsignedNumbers) {
  struct Case {
    const char* json;
    std::optional<std::string> want;  // none: fails with "historyId"
  };
  std::vector<Case> cases = {
      {R"("0042")", "0042"},
      {"42", "42"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("")", {}},
      {R"("+42")", {}},
      {"42.5", {}},
      {"-1", {}},
      {"null", {}},
      {R"(" 1")", {}},
      {"true", {}},
      {"[]", {}},
      {"18446744073709551616", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = text_or_number(json(c.json));
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "historyId");
    }
  }
}

TEST(CountReader, ReadsNullNumbersAndDigitText) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<uint64_t> want;
  };
  std::vector<Case> cases = {
      {"null", true, std::nullopt},
      {"5", true, 5},
      {R"("+7")", true, 7},
      {R"("18446744073709551615")", true, UINT64_MAX},
      {R"("18446744073709551616")", false, {}},
      {R"("-0")", false, {}},
      {R"(" 7")", false, {}},
      {R"("+")", false, {}},
      {R"("")", false, {}},
      {"3.5", false, {}},
      {"-2", false, {}},
      {"false", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = count(json(c.json));
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    if (c.ok)
      EXPECT_EQ(*r, c.want);
    else
      EXPECT_EQ(r.error(), "messagesTotal");
  }
}

TEST(PositionReader, GivesZeroForWhatItCannotRead) {
  struct Case {
    const char* json;
    uint64_t want;
  };
  std::vector<Case> cases = {
      {"42", 42},     {R"("18446744073709551615")", UINT64_MAX},
      {R"("+9")", 9}, {R"("18446744073709551616")", 0},
      {R"("-3")", 0}, {R"("abc")", 0},
      {"5.5", 0},     {"null", 0},
      {"true", 0},    {"-4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(position(json(c.json)), c.want);
  }
}

TEST(MillisReader, TakesNumbersAndDecimalTextUnchanged) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<int64_t> want;
  };
  std::vector<Case> cases = {
      {"null", true, std::nullopt},
      {R"("1700000000000")", true, 1700000000000},
      {"1700000000000", true, 1700000000000},
      {"-12", true, -12},
      {"12.9", true, 12},
      {"-12.9", true, -12},
      {R"("1700000000000.75")", true, 1700000000000},
      {R"("12.9")", true, 12},
      {R"("-1.5")", true, -1},
      {R"("1.7e12")", true, 1700000000000},
      {R"("1.7E12")", true, 1700000000000},
      {R"("+1e3")", true, 1000},
      {R"("1e-3")", true, 0},
      {R"("-9223372036854775808")", true, INT64_MIN},
      {R"("9223372036854775807")", true, INT64_MAX},
      {R"("+5")", true, 5},
      {R"("12.")", false, {}},
      {R"(".5")", false, {}},
      {R"("+.5")", false, {}},
      {R"("1.2.3")", false, {}},
      {R"("1e999")", false, {}},
      {R"("9223372036854775808")", false, {}},
      {R"("9.3e18")", false, {}},
      {R"("+-1e3")", false, {}},
      {R"("")", false, {}},
      {R"(" 1")", false, {}},
      {R"("1a")", false, {}},
      {"9223372036854775808", false, {}},
      {"1e19", false, {}},
      {"true", false, {}},
      {"[]", false, {}},
      {"{}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = millis(json(c.json));
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok)
      EXPECT_EQ(*r, c.want);
    else
      EXPECT_EQ(r.error(), "invalid message date");
  }
}

TEST(ListedReader, KeepsEntriesWithWellFormedIds) {
  Reports reports;
  auto ids = listed(json(R"([{"id":"a1","threadId":"t1"},{"id":"b2"},{"threadId":"t3"},{"id":"x y"},)"
                         R"({"id":"c3","threadId":"bad id"},7])"));
  EXPECT_EQ(ids, (std::vector<Id>{{"a1", "t1"}, {"b2", "b2"}, {"c3", "c3"}}));
  const std::string line = "source-gmail: a listed message of the wrong shape left out\n";
  EXPECT_EQ(reports.take(), line + line + line);

  Reports quiet;
  EXPECT_TRUE(listed(json(R"({"id":"a1"})")).empty());
  EXPECT_TRUE(listed(json(R"([{"id":")" + std::string(512, 'a') + R"("}])")).size() == 1);
  EXPECT_EQ(quiet.take(), "");
  Reports long_id;
  EXPECT_TRUE(listed(json(R"([{"id":")" + std::string(513, 'a') + R"("}])")).empty());
  EXPECT_EQ(long_id.take(), line);
}

TEST(EventsReader, KeepsEntriesWithWellFormedMessageIds) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* json;
    std::vector<Event> want;
    int reports;
  };
  std::vector<Case> cases = {
      {"a full entry",
       R"([{"message":{"id":"m1","threadId":"t1","labelIds":["INBOX","UNREAD"]},"labelIds":["UNREAD"]}])",
       {Event{HistoryMessage{"m1", "t1", Ids{"INBOX", "UNREAD"}}, Ids{"UNREAD"}}},
       0},
      {"a bad label id drops the message's list",
       R"([{"message":{"id":"m1","labelIds":["INBOX",5]},"labelIds":["INBOX",5]}])",
       {Event{HistoryMessage{"m1", std::nullopt, std::nullopt}, Ids{}}},
       0},
      {"an empty label list stays",
       R"([{"message":{"id":"m1","labelIds":[]}}])",
       {Event{HistoryMessage{"m1", std::nullopt, Ids{}}, Ids{}}},
       0},
      {"an empty message id is left out",
       R"([{"message":{"id":""}},{"message":{"id":"m2"}}])",
       {Event{HistoryMessage{"m2", std::nullopt, std::nullopt}, Ids{}}},
       1},
      {"a thread id with a space is none",
       R"([{"message":{"id":"m1","threadId":"t 1"}}])",
       {Event{HistoryMessage{"m1", std::nullopt, std::nullopt}, Ids{}}},
       0},
      {"entries without a message object", R"([5,{"message":"m1"},{}])", {}, 3},
      {"not a list", R"({"message":{"id":"m1"}})", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    EXPECT_EQ(events(json(c.json)), c.want);
    std::string want;
    for (int i = 0; i < c.reports; ++i) want += kEvent;
    EXPECT_EQ(reports.take(), want);
  }
}

TEST(LenientReader, LeavesOutWhatDoesNotFit) {
  struct Case {
    const char* json;
    std::vector<std::string> ids;
    std::string reports;
  };
  std::vector<Case> cases = {
      {"null", {}, ""},
      {"[]", {}, ""},
      {R"({"id":"a"})", {}, kList},
      {R"("x")", {}, kList},
      {R"([{"id":"a"},7,{"id":"b"}])", {"a", "b"}, kItem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Reports reports;
    std::vector<std::string> ids;
    for (const Id& id : lenient<Id>(json(c.json))) ids.push_back(id.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(reports.take(), c.reports);
  }
}

TEST(IdRecord, ReadsItsTwoTexts) {
  struct Case {
    const char* json;
    std::optional<Id> want;
    std::string failure;
  };
  std::vector<Case> cases = {
      {R"({"id":"m1"})", Id{"m1", ""}, ""},
      {R"({"id":"m1","threadId":"t1","labelIds":["INBOX"]})", Id{"m1", "t1"}, ""},
      {R"({"id":"Label_3","name":"Work","type":"user"})", Id{"Label_3", ""}, ""},
      {R"(["m1"])", Id{"m1", ""}, ""},
      {R"({"threadId":"t1"})", {}, "x (the answer): missing field id"},
      {R"({"id":"m1","threadId":null})",
       {},
       "x threadId: the wrong type (null where a string was expected)"},
      {R"({"id":"m1","id":"m1"})", {}, "x (the answer): field id written twice"},
      {R"({"id":5})", {}, "x id: the wrong type (integer where a string was expected)"},
      {"[]", {}, "x (the answer): the wrong number of items"},
      {"null", {}, "x (the answer): the wrong type (null where struct Id was expected)"},
  };
  check_decodes<Id>("x", cases);
}

TEST(IdRecord, IsWrittenCompactlyAndReadBack) {
  EXPECT_EQ(orvel_core::json::to_text(Id{"m1", "t1"}), R"({"id":"m1","threadId":"t1"})");
  EXPECT_EQ(orvel_core::json::to_text(Id{"m1", "t1"}).size(), 27u);
  EXPECT_EQ(orvel_core::json::to_text(Id{"m1", ""}), R"({"id":"m1","threadId":""})");
  std::vector<Id> ids = {{"a", "t"}, {"b\"q\\", ""}, {"c\n", "\u0001"}};
  std::string text = orvel_core::json::to_text(ids);
  EXPECT_EQ(orvel_core::json::to_text(std::vector<Id>{{"a", "t"}, {"b", ""}}),
            R"([{"id":"a","threadId":"t"},{"id":"b","threadId":""}])");
  EXPECT_EQ(orvel_core::json::to_text(std::vector<Id>{}), "[]");
  auto back = orvel_core::json::from_text<std::vector<Id>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ids);
}

TEST(ProfileRecord, ReadsAddressHistoryAndTotal) {
  struct Case {
    const char* json;
    std::optional<Profile> want;
    std::string failure;
  };
  std::vector<Case> cases = {
      {R"({"emailAddress":"nobody","historyId":"123"})", Profile{"nobody", {"123"}, {}}, ""},
      {R"({"emailAddress":"a@b","historyId":123,"messagesTotal":5})", Profile{"a@b", {"123"}, {5}},
       ""},
      {R"({"emailAddress":"a@b","historyId":"1","messagesTotal":null,"threadsTotal":3,"threadsUnread":1})",
       Profile{"a@b", {"1"}, {}}, ""},
      {R"(["a@b","9"])", Profile{"a@b", {"9"}, {}}, ""},
      {R"(["a@b"])", {}, "getProfile (the answer): the wrong number of items"},
      {R"({"emailAddress":"a@b","historyId":""})", {}, "getProfile historyId: historyId"},
      {R"({"emailAddress":"a@b","historyId":-1})", {}, "getProfile historyId: historyId"},
      {R"({"emailAddress":"a@b","historyId":"1","messagesTotal":"x"})",
       {},
       "getProfile messagesTotal: messagesTotal"},
      {R"({})", {}, "getProfile (the answer): missing field emailAddress"},
      {R"({"emailAddress":"a@b"})", {}, "getProfile (the answer): missing field historyId"},
  };
  check_decodes<Profile>("getProfile", cases);
}

TEST(LabelsRecord, ReadsTheLabelsThatFit) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<Label> want;
    std::string reports;
  };
  std::vector<Case> cases = {
      {"empty object", "{}", {}, ""},
      {"null labels", R"({"labels":null})", {}, ""},
      {"labels not a list", R"({"labels":"x"})", {}, kList},
      {"only an id", R"({"labels":[{"id":"INBOX"}]})", {Label{"INBOX", "", "", std::nullopt}}, ""},
      {"no id is left out",
       R"({"labels":[{"id":"A"},{"name":"Work"},{"id":"B"}]})",
       {Label{"A", "", "", std::nullopt}, Label{"B", "", "", std::nullopt}},
       kItem},
      {"number id is left out", R"({"labels":[{"id":5}]})", {}, kItem},
      {"other keys skipped",
       R"({"labels":[{"id":"L","name":"N","type":"user","messagesTotal":3,"labelListVisibility":"x"}]})",
       {Label{"L", "N", "user", std::nullopt}},
       ""},
      {"colours",
       R"({"labels":[{"id":"A","color":{}},{"id":"B","color":"red"},{"id":"C","color":null}]})",
       {Label{"A", "", "", LabelColor{}}, Label{"C", "", "", std::nullopt}},
       kItem},
      {"positional label",
       R"({"labels":[["Label_1","Work","user"],[],["a","b","c",null,5]]})",
       {Label{"Label_1", "Work", "user", std::nullopt}},
       std::string(kItem) + kItem},
      {"a repeated label key keeps the last",
       R"({"labels":[{"id":"a","id":"b"}]})",
       {Label{"b", "", "", std::nullopt}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    auto r = http::decode<Labels>("labels.list", std::string_view(c.json));
    std::string got = reports.take();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->labels.items, c.want);
    EXPECT_EQ(got, c.reports);
  }
}

TEST(LabelsRecord, FailsAtTheTop) {
  struct Case {
    const char* json;
    std::string failure;
  };
  std::vector<Case> cases = {
      {R"("x")",
       "labels.list (the answer): the wrong type (string where struct Labels was expected)"},
      {R"({"labels":[],"labels":[]})", "labels.list (the answer): field labels written twice"},
      {R"({"labels":[{"id":"A"},]})", "labels.list labels: not JSON at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = http::decode<Labels>("labels.list", std::string_view(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(place_of(r.error()), c.failure);
  }
}

TEST(HistoryPageRecord, ReadsThePageStrictlyAndItsRecordsLeniently) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::string> history_id;  // none: fails
    std::string failure_or_token;           // the failure, or the next page token ("-" for none)
    std::vector<uint64_t> ids;
    std::string reports;
  };
  std::vector<Case> cases = {
      {"only a history id", R"({"historyId":"12345"})", "12345", "-", {}, ""},
      {"a token", R"({"historyId":"1","nextPageToken":"p2"})", "1", "p2", {}, ""},
      {"a null token", R"({"historyId":"1","nextPageToken":null})", "1", "-", {}, ""},
      {"history not a list", R"({"historyId":"1","history":{}})", "1", "-", {}, kList},
      {"records that fit",
       R"({"historyId":"1","history":[{"id":"42"},"x",{"id":5}]})",
       "1",
       "-",
       {42, 5},
       kItem},
      {"a repeated record key keeps the last",
       R"({"historyId":"1","history":[{"id":"1","id":"2"}]})",
       "1",
       "-",
       {2},
       ""},
      {"ids that cannot be read are 0",
       R"({"historyId":"1","history":[{"id":"-3"},{"id":"abc"},{}]})",
       "1",
       "-",
       {0, 0, 0},
       ""},
      {"positional records",
       R"({"historyId":"1","history":[["3"],[1,[],[],[],[],[]]]})",
       "1",
       "-",
       {3},
       kItem},
      {"positional page", R"(["55",null])", "55", "-", {}, ""},
      {"no history id",
       R"({"history":[]})",
       std::nullopt,
       "history.list (the answer): missing field historyId",
       {},
       ""},
      {"a number history id",
       R"({"historyId":12345})",
       std::nullopt,
       "history.list historyId: the wrong type (integer where a string was expected)",
       {},
       ""},
      {"a repeated history id",
       R"({"historyId":"1","historyId":"1"})",
       std::nullopt,
       "history.list (the answer): field historyId written twice",
       {},
       ""},
      {"a short positional page",
       R"(["55"])",
       std::nullopt,
       "history.list (the answer): the wrong number of items",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    auto r = http::decode<HistoryPage>("history.list", std::string_view(c.json));
    std::string got = reports.take();
    if (!c.history_id) {
      ASSERT_FALSE(r);
      EXPECT_EQ(place_of(r.error()), c.failure_or_token);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->history_id, *c.history_id);
    EXPECT_EQ(r->next_page_token.value_or("-"), c.failure_or_token);
    std::vector<uint64_t> ids;
    for (const History& h : r->history.items) ids.push_back(h.id.value);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(got, c.reports);
  }
}

TEST(HistoryPageRecord, ReadsTheChangeEntriesOfARecord) {
  auto r = http::decode<HistoryPage>("history.list",
                                     std::string_view(R"({"historyId":"9","history":[{"id":"9",
    "messagesAdded":[{"message":{"id":"m1","threadId":"t1","labelIds":["INBOX"]}}],
    "labelsRemoved":[{"message":{"id":"m2"},"labelIds":["UNREAD"]}],
    "unknown":1}]})"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->history.items.size(), 1u);
  const History& h = r->history.items[0];
  EXPECT_EQ(h.id.value, 9u);
  ASSERT_EQ(h.messages_added.items.size(), 1u);
  EXPECT_EQ(h.messages_added.items[0].message.id, "m1");
  EXPECT_EQ(h.messages_added.items[0].message.thread_id, "t1");
  EXPECT_TRUE(h.messages_deleted.items.empty());
  EXPECT_TRUE(h.labels_added.items.empty());
  ASSERT_EQ(h.labels_removed.items.size(), 1u);
  EXPECT_EQ(h.labels_removed.items[0].label_ids, std::vector<std::string>{"UNREAD"});
}

TEST(GmailIdValid, AcceptsOnlyGmailIds) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::vector<Case> cases = {
      {"Label_1", true},
      {"a-b", true},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {"", false},
      {"x y", false},
      {"caf\xc3\xa9", false},
      {"a.b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = valid(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), orvel_source::SourceError(orvel_source::SourceError::Protocol{}));
    }
  }
}

}  // namespace
}  // namespace source_gmail
