#include "source_imap/wire/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace source_imap::wire {
namespace {

using Uids = std::optional<std::vector<uint32_t>>;

Uids uids_of(const std::optional<Data>& d) {
  if (!d) return std::nullopt;
  EXPECT_EQ(d->kind, Data::Kind::Search);
  return d->uids;
}

TEST(EsearchUids, KeepsTheFirstThree) {
  struct Case {
    const char* name;
    std::string raw;
    Uids uids;
  };
  const std::vector<Case> cases = {
      {"all and count", "* ESEARCH (TAG \"G\") UID ALL 1:10 COUNT 10\r\n", std::vector<uint32_t>{1, 2, 3}},
      {"count differs", "* ESEARCH (TAG \"G\") UID ALL 4:5 COUNT 3\r\n", std::nullopt},
      {"one", "* ESEARCH (TAG \"G\") UID ALL 7\r\n", std::vector<uint32_t>{7}},
      {"star", "* ESEARCH (TAG \"G\") UID ALL 1:*\r\n", std::nullopt},
      {"downwards", "* ESEARCH UID ALL 9:7,2\r\n", std::vector<uint32_t>{9, 8, 7}},
      {"nothing", "* ESEARCH (TAG \"G\")\r\n", std::vector<uint32_t>{}},
      {"bare", "* ESEARCH\r\n", std::vector<uint32_t>{}},
      {"other tag", "* ESEARCH (TAG \"A\") UID ALL 1\r\n", std::nullopt},
      {"no UID", "* ESEARCH (TAG \"G\") ALL 1\r\n", std::nullopt},
      {"min without all", "* ESEARCH UID MIN 4\r\n", std::nullopt},
      {"min and all", "* ESEARCH UID MIN 4 ALL 4\r\n", std::vector<uint32_t>{4}},
      {"count zero", "* ESEARCH UID COUNT 0\r\n", std::vector<uint32_t>{}},
      {"all twice", "* ESEARCH UID ALL 1 ALL 2\r\n", std::nullopt},
      {"keyword without value", "* ESEARCH UID ALL\r\n", std::nullopt},
      {"unknown keyword", "* ESEARCH UID PARTIAL 1\r\n", std::nullopt},
      {"too long", "* ESEARCH UID ALL 1" + std::string(4096, ' ') + "\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uids_of(esearch_uids(c.raw)), c.uids);
  }
}

TEST(InventoryEsearch, CollectsEveryUid) {
  struct Case {
    const char* name;
    std::string raw;
    Uids uids;
  };
  std::vector<uint32_t> hundred_thousand(100000);
  for (uint32_t i = 0; i < 100000; ++i) hundred_thousand[i] = i + 1;
  const std::vector<Case> cases = {
      {"sorted and merged", "* ESEARCH (TAG \"G\") UID ALL 5,1:3,3\r\n", std::vector<uint32_t>{1, 2, 3, 5}},
      {"no correlator", "* ESEARCH UID ALL 5,1:3,3\r\n", std::vector<uint32_t>{1, 2, 3, 5}},
      {"literal correlator", "* ESEARCH (TAG {1}\r\nG) UID ALL 2\r\n", std::vector<uint32_t>{2}},
      {"bare correlator", "* ESEARCH (TAG G) UID ALL 2 COUNT 1\r\n", std::vector<uint32_t>{2}},
      {"most", "* ESEARCH UID ALL 1:100000\r\n", hundred_thousand},
      {"too many", "* ESEARCH UID ALL 1:100001\r\n", std::nullopt},
      {"star", "* ESEARCH UID ALL 1:*\r\n", std::nullopt},
      {"empty piece", "* ESEARCH UID ALL 1,,2\r\n", std::nullopt},
      {"zero", "* ESEARCH UID ALL 0:3\r\n", std::nullopt},
      {"count differs", "* ESEARCH UID ALL 1:3 COUNT 4\r\n", std::nullopt},
      {"max without uids", "* ESEARCH UID MAX 9\r\n", std::nullopt},
      {"other keyword skipped", "* ESEARCH UID MODSEQ 12 ALL 4\r\n", std::vector<uint32_t>{4}},
      {"nothing after tag", "* ESEARCH (TAG \"G\")\r\n", std::vector<uint32_t>{}},
      {"nothing after UID", "* ESEARCH UID  \r\n", std::vector<uint32_t>{}},
      {"other tag", "* ESEARCH (TAG \"Z\") UID ALL 1\r\n", std::nullopt},
      {"not ESEARCH", "* ESEARCHES UID ALL 1\r\n", std::nullopt},
      {"keyword at end", "* ESEARCH UID ALL\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uids_of(inventory_esearch(c.raw)), c.uids);
  }
}

const char* kEnvelopeWithEmptyList =
    "* 4 FETCH (UID 20 ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" \"Hi\" "
    "((\"A\" NIL \"a\" \"x.org\")) () () NIL NIL NIL NIL \"<m@x>\") RFC822.SIZE 120)\r\n";

TEST(InventoryFetch, OneBadItemCostsOnlyItself) {
  {
    SCOPED_TRACE("envelope with empty lists");
    InventoryFetch f = inventory_fetch(kEnvelopeWithEmptyList);
    ASSERT_TRUE(f.data);
    EXPECT_FALSE(f.problem);
    EXPECT_EQ(f.data->number, 4u);
    ASSERT_EQ(f.data->items.size(), 3u);
    EXPECT_EQ(f.data->items[1].name, "ENVELOPE");
    EXPECT_EQ(f.data->items[1].value.items[3].kind, Value::Kind::Nil);
    EXPECT_EQ(f.data->items[2].name, "RFC822.SIZE");
  }
  {
    SCOPED_TRACE("bad date");
    InventoryFetch f = inventory_fetch("* 2 FETCH (UID 5 INTERNALDATE \"yesterday\" FLAGS (\\Seen))\r\n");
    ASSERT_TRUE(f.data);
    EXPECT_EQ(f.problem, "date");
    ASSERT_EQ(f.data->items.size(), 2u);
    EXPECT_EQ(f.data->items[0].name, "UID");
    EXPECT_EQ(f.data->items[1].name, "FLAGS");
  }
  {
    SCOPED_TRACE("NUL in a body literal");
    static const char kRaw[] = "* 2 FETCH (UID 5 BODY[HEADER] {4}\r\na\0b\0)\r\n";
    const std::string raw(kRaw, sizeof kRaw - 1);
    ASSERT_FALSE(decode_whole(raw));
    InventoryFetch f = inventory_fetch(raw);
    ASSERT_TRUE(f.data);
    EXPECT_FALSE(f.problem);
    ASSERT_EQ(f.data->items.size(), 2u);
    EXPECT_EQ(f.data->items[1].value.text, "a b ");
  }
  {
    SCOPED_TRACE("8-bit body structure");
    InventoryFetch f =
        inventory_fetch("* 2 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"name\" \"r\xE9sum\xE9\") NIL NIL \"7bit\" 3 1))\r\n");
    ASSERT_TRUE(f.data);
    EXPECT_FALSE(f.problem);
    EXPECT_EQ(f.data->items[0].name, "BODYSTRUCTURE");
  }
  {
    SCOPED_TRACE("extension only");
    InventoryFetch f = inventory_fetch("* 2 FETCH (X-GM-MSGID 12)\r\n");
    EXPECT_FALSE(f.data);
    EXPECT_EQ(f.problem, "extension");
  }
  {
    SCOPED_TRACE("64 items");
    std::string raw = "* 1 FETCH (";
    for (int i = 0; i < 64; ++i) raw += (i ? " UID " : "UID ") + std::to_string(i + 1);
    raw += ")\r\n";
    InventoryFetch f = inventory_fetch(raw);
    EXPECT_FALSE(f.data);
    EXPECT_EQ(f.problem, "fetch items");
  }
  {
    SCOPED_TRACE("63 items");
    std::string raw = "* 1 FETCH (";
    for (int i = 0; i < 63; ++i) raw += (i ? " UID " : "UID ") + std::to_string(i + 1);
    raw += ")\r\n";
    InventoryFetch f = inventory_fetch(raw);
    ASSERT_TRUE(f.data);
    EXPECT_EQ(f.data->items.size(), 63u);
    EXPECT_FALSE(f.problem);
  }
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string_view> problem;
  };
  const std::vector<Case> refused = {
      {"no FETCH", "* 1 FOO (UID 1)\r\n", std::nullopt},
      {"tagged", "G 1 FETCH (UID 1)\r\n", std::nullopt},
      {"empty list", "* 1 FETCH ()\r\n", std::nullopt},
      {"unbalanced value", "* 1 FETCH (FLAGS (\\Seen)\r\n", "flags"},
      {"no end", "* 1 FETCH (UID 1", "fetch items"},
      {"bad separator", "* 1 FETCH (UID 1)x\r\n", "fetch items"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    InventoryFetch f = inventory_fetch(c.raw);
    EXPECT_FALSE(f.data);
    EXPECT_EQ(f.problem, c.problem);
  }
}

TEST(GmailFetch, ReadsExtensionItems) {
  auto m = gmail_fetch(
      "* 3 FETCH (X-GM-THRID 77 X-GM-MSGID 88 UID 9 X-GM-LABELS (\\Inbox \"a \\\"b\\\"\" {3}\r\nc d) "
      "FLAGS (\\Flagged))\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->uid, 9u);
  EXPECT_EQ(m->msgid, 88u);
  EXPECT_EQ(m->thrid, 77u);
  EXPECT_EQ(m->labels, (std::vector<std::string>{"\\Inbox", "a \"b\"", "c d"}));
  EXPECT_TRUE(m->unread);
  EXPECT_TRUE(m->flagged);

  auto seen = gmail_fetch("* 3 FETCH (UID 9 FLAGS (\\seen) X-GM-MSGID 1 X-GM-THRID 2 X-GM-LABELS ())\r\n");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->unread);
  EXPECT_FALSE(seen->flagged);
  EXPECT_TRUE(seen->labels.empty());

  struct Case {
    const char* name;
    std::string raw;
  };
  const std::vector<Case> refused = {
      {"UID above 32 bits", "* 3 FETCH (UID 4294967296 FLAGS () X-GM-MSGID 1 X-GM-THRID 2 X-GM-LABELS ())\r\n"},
      {"no labels", "* 3 FETCH (UID 9 FLAGS () X-GM-MSGID 1 X-GM-THRID 2)\r\n"},
      {"zero msgid", "* 3 FETCH (UID 9 FLAGS () X-GM-MSGID 0 X-GM-THRID 2 X-GM-LABELS ())\r\n"},
      {"labels not a list", "* 3 FETCH (UID 9 FLAGS () X-GM-MSGID 1 X-GM-THRID 2 X-GM-LABELS x)\r\n"},
      {"labels not UTF-8", "* 3 FETCH (UID 9 FLAGS () X-GM-MSGID 1 X-GM-THRID 2 X-GM-LABELS (\"\xFF\"))\r\n"},
      {"two spaces", "* 3 FETCH (UID 9  FLAGS () X-GM-MSGID 1 X-GM-THRID 2 X-GM-LABELS ())\r\n"},
      {"no end", "* 3 FETCH (UID 9 FLAGS () X-GM-MSGID 1 X-GM-THRID 2 X-GM-LABELS ()"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(gmail_fetch(c.raw));
  }
}

}  // namespace
}  // namespace source_imap::wire
