#include "orvel_source/changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_source {
namespace {

namespace json = orvel_core::json;

TEST(ChangeJson, EveryKindRoundTrips) {
  Entry entry;
  entry.id = "e1";
  entry.conversation = "c1";
  entry.author = {"Unknown", std::nullopt};
  struct Case {
    Change value;
    std::string text;  // "" when only the round trip is checked
    std::string debug;
  };
  const std::vector<Case> cases = {
      {Change::Counts{"acct:inbox", 12, 3, true},
       R"({"Counts":{"box":"acct:inbox","total":12,"unread":3,"conversations":true}})",
       R"(Counts { box: "acct:inbox", total: 12, unread: 3, conversations: true })"},
      {Change::Headers{"e1", MailHeaders{}}, "", ""},
      {Change::SizeEstimate{"e1", 4096}, R"({"SizeEstimate":{"entry":"e1","size":4096}})",
       R"(SizeEstimate { entry: "e1", size: 4096 })"},
      {Change::Collection{{"acct:trash", "Trash", CollectionRole::Trash}},
       R"({"Collection":{"id":"acct:trash","name":"Trash","role":"trash"}})",
       R"(Collection(Collection { id: "acct:trash", name: "Trash", role: Trash }))"},
      {Change::Conversation{{"c1", "Lunch", "People", 5, true}},
       R"({"Conversation":{"id":"c1","title":"Lunch","category":"People","last_ms":5,"team":true}})",
       R"(Conversation(Conversation { id: "c1", title: "Lunch", category: "People", last_ms: 5, team: true }))"},
      {Change::Entry{entry}, "", ""},
      {Change::Flags{"e1", true, false},
       R"({"Flags":{"entry":"e1","unread":true,"starred":false}})",
       R"(Flags { entry: "e1", unread: true, starred: false })"},
      {Change::Place{"e1", {"acct:inbox", "acct:l1"}, false, true},
       R"({"Place":{"entry":"e1","boxes":["acct:inbox","acct:l1"],"unread":false,"starred":true}})",
       ""},
      {Change::Labels{"e1", {"acct:l1"}, {{"acct:l2", 77, false}}, 78, true, false, true},
       R"({"Labels":{"entry":"e1","labels":["acct:l1"],"events":[{"label":"acct:l2","history":77,"added":false}],)"
       R"("history":78,"unread":true,"starred":false,"listed":true}})",
       ""},
      {Change::Seen{"e1", "g7"}, R"({"Seen":{"entry":"e1","generation":"g7"}})", ""},
      {Change::Link{"e1", {"k1", "k2"}}, R"({"Link":{"entry":"e1","keys":["k1","k2"]}})", ""},
      {Change::Location{"INBOX:9:4", "e1", "INBOX"},
       R"({"Location":{"location":"INBOX:9:4","entry":"e1","folder":"INBOX"}})", ""},
      {Change::RemoveLocation{"INBOX:9:4"}, R"({"RemoveLocation":{"location":"INBOX:9:4"}})",
       R"(RemoveLocation { location: "INBOX:9:4" })"},
      {Change::RemoveEntry{"e1"}, R"({"RemoveEntry":{"entry":"e1"}})",
       R"(RemoveEntry { entry: "e1" })"},
      {Change::RemoveConversation{"c1"}, R"({"RemoveConversation":{"conversation":"c1"}})", ""},
      {Change::Problem{"e1", "messageTooLarge"},
       R"({"Problem":{"entry":"e1","reason":"messageTooLarge"}})",
       R"(Problem { entry: "e1", reason: "messageTooLarge" })"},
      {Change::InventoryEstimate{123456}, R"({"InventoryEstimate":{"messages":123456}})",
       "InventoryEstimate { messages: 123456 }"},
  };
  ASSERT_EQ(cases.size(), std::variant_size_v<Change::Variant>);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(json::to_text(c.value));
    // The table follows the declaration order, which the engine relies on.
    EXPECT_EQ(c.value.v.index(), i);
    if (!c.text.empty()) {
      EXPECT_EQ(json::to_text(c.value), c.text);
    }
    if (!c.debug.empty()) {
      EXPECT_EQ(json::debug_text(c.value), c.debug);
    }
    auto from_text = json::from_text<Change>(json::to_text(c.value));
    ASSERT_TRUE(from_text) << from_text.error().text();
    EXPECT_EQ(*from_text, c.value);
    auto from_value = json::from_value<Change>(json::to_value(c.value));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, c.value);
  }
}

TEST(ChangeJson, Refusals) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown kind", R"({"Moved":{}})",
       "unknown variant `Moved`, expected one of `Counts`, `Headers`, `SizeEstimate`, "
       "`Collection`, "
       "`Conversation`, `Entry`, `Flags`, `Place`, `Labels`, `Seen`, `Link`, `Location`, "
       "`RemoveLocation`, "
       "`RemoveEntry`, `RemoveConversation`, `Problem`, `InventoryEstimate` at line 1 column 8"},
      {"bare name of a kind with content", R"("RemoveEntry")",
       "invalid type: unit variant, expected struct variant at line 1 column 13"},
      {"missing member", R"({"Flags":{"entry":"e1","unread":true}})",
       "missing field `starred` at line 1 column 37"},
      {"estimate beyond 32 bits", R"({"SizeEstimate":{"entry":"e1","size":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<Change>(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // A struct kind is read from its array form too, but only from text.
  EXPECT_EQ(*json::from_text<Change>(R"({"Flags":["e1",true,false]})"),
            Change(Change::Flags{"e1", true, false}));
  auto tree = json::from_value<Change>(*json::parse(R"({"Flags":["e1",true,false]})"));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().text(), "invalid type: sequence, expected struct variant");
}

TEST(PageEndJson, Forms) {
  const ProviderFailure failure{FailureKind::Unavailable, 503, "backendError", "global",
                                std::nullopt};
  struct Case {
    PageEnd value;
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {PageEnd::More{"64"}, R"({"More":"64"})", R"(More("64"))"},
      {PageEnd::Partial{"17"}, R"({"Partial":"17"})", R"(Partial("17"))"},
      {PageEnd::Retry{failure},
       R"({"Retry":{"kind":"Unavailable","status":503,"reason":"backendError","domain":"global","retry_after":null}})",
       R"(Retry(ProviderFailure { kind: Unavailable, status: Some(503), reason: "backendError", domain: "global", retry_after: None }))"},
      {PageEnd::Done{"seed/v1"}, R"({"Done":"seed/v1"})", R"(Done("seed/v1"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.value), c.text);
    EXPECT_EQ(json::debug_text(c.value), c.debug);
    EXPECT_EQ(*json::from_text<PageEnd>(c.text), c.value);
    EXPECT_EQ(*json::from_value<PageEnd>(json::to_value(c.value)), c.value);
  }
  const ChangePage page{{Change::RemoveEntry{"e1"}}, PageEnd::Done{"seed/v1"}};
  EXPECT_EQ(json::to_text(page),
            R"({"changes":[{"RemoveEntry":{"entry":"e1"}}],"end":{"Done":"seed/v1"}})");
  EXPECT_EQ(json::debug_text(page),
            R"(ChangePage { changes: [RemoveEntry { entry: "e1" }], end: Done("seed/v1") })");
  EXPECT_EQ(*json::from_text<ChangePage>(json::to_text(page)), page);
}

TEST(FoundMailJson, Form) {
  const FoundMail found{"acct:INBOX:9:4", "c1", {Change::Flags{"acct:INBOX:9:4", false, false}}};
  EXPECT_EQ(
      json::to_text(found),
      R"({"entry":"acct:INBOX:9:4","conversation":"c1","changes":[{"Flags":{"entry":"acct:INBOX:9:4","unread":false,"starred":false}}]})");
  EXPECT_EQ(*json::from_value<FoundMail>(json::to_value(found)), found);
}

TEST(UnreadableEntry, ThreePlaceholderChanges) {
  const auto changes = unreadable_entry("acct:e1", "acct:c1", 1700000000000,
                                        {"acct:inbox", "acct:l1"}, "unreadableMessage");
  ASSERT_EQ(changes.size(), 3u);

  const auto* conversation = std::get_if<Change::Conversation>(&changes[0].v);
  ASSERT_NE(conversation, nullptr);
  EXPECT_EQ(conversation->value, (Conversation{"acct:c1", "(This message couldn't be read)",
                                               "People", 1700000000000, false}));

  const auto* entry = std::get_if<Change::Entry>(&changes[1].v);
  ASSERT_NE(entry, nullptr);
  Entry want;
  want.id = "acct:e1";
  want.conversation = "acct:c1";
  want.author = {"Unknown", std::nullopt};
  want.boxes = {"acct:inbox", "acct:l1"};
  want.date_ms = 1700000000000;
  want.unread = true;
  EXPECT_EQ(entry->value, want);
  EXPECT_TRUE(entry->value.parts.empty());
  EXPECT_FALSE(entry->value.quote);
  EXPECT_FALSE(entry->value.invite);
  EXPECT_FALSE(entry->value.size_estimate);
  EXPECT_FALSE(entry->value.starred);

  EXPECT_EQ(changes[2], Change(Change::Problem{"acct:e1", "unreadableMessage"}));
}

TEST(UnreadableEntry, ClampsTheDate) {
  struct Case {
    int64_t in;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {-1, 0},
      {INT64_MIN, 0},
      {0, 0},
      {253402300799999, 253402300799999},
      {253402300800000, 253402300799999},
      {INT64_MAX, 253402300799999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto changes = unreadable_entry("e", "c", c.in, {}, "r");
    EXPECT_EQ(std::get<Change::Conversation>(changes[0].v).value.last_ms, c.want);
    EXPECT_EQ(std::get<Change::Entry>(changes[1].v).value.date_ms, c.want);
  }
}

}  // namespace
}  // namespace orvel_source
