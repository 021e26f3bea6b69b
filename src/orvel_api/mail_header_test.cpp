// The JSON form of a message's header block: all 23 keys always written, the
// kept automated word, the quoted pair, the array form and the refusals.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mail_header.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::mail {
namespace header_test {

namespace json = orvel_core::json;
using orvel_api::testing::bare;
using orvel_api::testing::from_parsed;
using orvel_api::testing::text_outcome;
using orvel_api::testing::value_outcome;

// The required members of a header, for objects built in the tests.
constexpr std::string_view kRequired =
    R"("images_allowed":false,"starred":false,"unread":true,"parts":[],"mailboxes":["INBOX"],"id":"m1",)"
    R"("date":5,"from":{"name":"Ann"},"to":[],"cc":[],"preview":"p","attachments":[],"fetchable":true,)"
    R"("clipped":false)";

std::string header_with(std::string_view more) {
  std::string out = "{";
  out += kRequired;
  if (!more.empty()) {
    out += ',';
    out += more;
  }
  out += '}';
  return out;
}

Header plain() {
  Header h;
  h.unread = true;
  h.mailboxes = {"INBOX"};
  h.id = "m1";
  h.date = 5;
  h.from = Person{"Ann", std::nullopt};
  h.preview = "p";
  h.fetchable = true;
  return h;
}

Header full() {
  Header h = plain();
  h.automated = orvel_domain::statics::keep("list");
  h.images_allowed = true;
  h.unsubscribe = Unsubscribe{{"https://l.example/u"}, {}, true, std::nullopt, std::nullopt};
  h.problem = "messageTooLarge";
  h.arrived_at = "me@example.com";
  h.starred = true;
  h.size_estimate = 4294967295u;
  h.parts = {PartMeta{"1", "text/plain", 12, false, true}, PartMeta{"2", "image/png", 3, true, false}};
  h.mailboxes = {"Archive", "INBOX"};
  h.date = -5;
  h.from = Person{"Ann", "ann@example.com"};
  h.to = {Person{"Bo", "bo@example.com"}, Person{"", "cy@example.com"}};
  h.cc = {Person{"Di", std::nullopt}};
  h.quoted = std::pair<std::string, std::string>{"On Monday Ann wrote:", "> the quoted lines"};
  h.invite = Invitation{"Review", 0, 3600000, "Room 4"};
  FileInfo f;
  f.id = "2";
  f.name = "a.png";
  f.size = 3;
  f.mime = "image/png";
  f.downloadable = true;
  h.attachments = {f};
  h.mime = "text/plain";
  h.text = "hello\n";
  h.clipped = true;
  return h;
}

TEST(MailHeader, WritesAllKeysWithNulls) {
  const Header h = plain();
  EXPECT_EQ(json::to_text(h),
            R"({"automated":null,"images_allowed":false,"unsubscribe":null,"problem":null,"arrived_at":null,)"
            R"("starred":false,"size_estimate":null,"unread":true,"parts":[],"mailboxes":["INBOX"],"id":"m1",)"
            R"("date":5,"from":{"name":"Ann","address":null},"to":[],"cc":[],"preview":"p","quoted":null,)"
            R"("invite":null,"attachments":[],"mime":null,"fetchable":true,"text":null,"clipped":false})");
  EXPECT_EQ(json::debug_text(h),
            R"(Header { automated: None, images_allowed: false, unsubscribe: None, problem: None, )"
            R"(arrived_at: None, starred: false, size_estimate: None, unread: true, parts: [], mailboxes: ["INBOX"], )"
            R"(id: "m1", date: 5, from: Person { name: "Ann", address: None }, to: [], cc: [], preview: "p", )"
            R"(quoted: None, invite: None, attachments: [], mime: None, fetchable: true, text: None, clipped: false })");
  const Header f = full();
  const std::string t = json::to_text(f);
  EXPECT_TRUE(t.starts_with(
      R"({"automated":"list","images_allowed":true,"unsubscribe":{"https":["https://l.example/u"],"mailto":[],)"
      R"("one_click":true,"done_ms":null,"done_how":null},"problem":"messageTooLarge","arrived_at":"me@example.com",)"
      R"("starred":true,"size_estimate":4294967295,"unread":true,"parts":[{"id":"1","mime":"text/plain","bytes":12,)"))
      << t;
  EXPECT_TRUE(t.ends_with(R"("mime":"text/plain","fetchable":true,"text":"hello\n","clipped":true})")) << t;
  EXPECT_NE(t.find(R"("size_estimate":4294967295,)"), std::string::npos);
  EXPECT_NE(t.find(R"("quoted":["On Monday Ann wrote:","> the quoted lines"],)"), std::string::npos);
  EXPECT_NE(t.find(R"("invite":{"title":"Review","start":0,"end":3600000,"location":"Room 4"},)"), std::string::npos);
  EXPECT_NE(json::debug_text(f).find(R"(quoted: Some(("On Monday Ann wrote:", "> the quoted lines")))"),
            std::string::npos)
      << json::debug_text(f);
  EXPECT_NE(json::debug_text(f).find(R"(attachments: [FileInfo { id: "2", name: "a.png", size: 3, mime: "image/png", )"
                                     R"(downloadable: true, inline: false, cached: false, detected: None, )"),
            std::string::npos);
  // A tree sorts the keys: `arrived_at` comes first.
  EXPECT_EQ(json::render(json::to_value(h)).substr(0, 32), R"({"arrived_at":null,"attachments")");
  for (const Header& one : {h, f}) {
    SCOPED_TRACE(json::to_text(one));
    auto back = json::from_text<Header>(json::to_text(one));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, one);
    auto tree = json::from_value<Header>(json::to_value(one));
    ASSERT_TRUE(tree) << tree.error().text();
    EXPECT_EQ(*tree, one);
  }
}

TEST(MailHeader, Reads) {
  const Header p = plain();
  Header quoted = p;
  quoted.quoted = std::pair<std::string, std::string>{"n", "lines"};
  Header sized = p;
  sized.size_estimate = 4294967295u;
  Header early = p;
  early.date = -5;
  struct Case {
    std::string in;
    Header want;
  };
  const std::vector<Case> cases = {
      {header_with(""), p},
      {header_with(R"("automated":null,"unsubscribe":null,"problem":null,"arrived_at":null,"size_estimate":null,)"
                   R"("quoted":null,"invite":null,"mime":null,"text":null)"),
       p},
      {header_with(R"("headers":{"x":1})"), p},
      {header_with(R"("quoted":["n","lines"])"), quoted},
      {header_with(R"("size_estimate":4294967295)"), sized},
      {"{" + std::string(kRequired).replace(kRequired.find(R"("date":5)"), 8, R"("date":-5)") + "}", early},
      {R"([null,false,null,null,null,false,null,true,[],["INBOX"],"m1",5,["Ann",null],[],[],"p",null,null,[],)"
       R"(null,true,null,false])",
       p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Header>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto v = from_parsed<Header>(c.in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(MailHeader, Refusals) {
  auto without = [](std::initializer_list<std::string_view> keys) {
    std::string body(kRequired);
    for (std::string_view k : keys) {
      const std::string at = "\"" + std::string(k) + "\":";
      size_t from = body.find(at);
      size_t to = body.find(",\"", from + 1);
      body.erase(from, to == std::string::npos ? std::string::npos : to - from + 1);
    }
    if (body.ends_with(',')) body.pop_back();
    return "{" + body + "}";
  };
  const std::string array22 =
      R"([null,false,null,null,null,false,null,true,[],["INBOX"],"m1",5,["Ann",null],[],[],"p",null,null,[],)"
      R"(null,true,null])";
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {without({"images_allowed"}), "missing field `images_allowed`"},
      {without({"id", "starred"}), "missing field `starred`"},
      {without({"clipped"}), "missing field `clipped`"},
      {header_with(R"("automated":7)"), "invalid type: integer `7`, expected a string"},
      {header_with(R"("size_estimate":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {header_with(R"("size_estimate":-1)"), "invalid value: integer `-1`, expected u32"},
      {without({"date"}).insert(1, R"("date":1.5,)"), "invalid type: floating point `1.5`, expected i64"},
      {header_with(R"("quoted":["n"])"), "invalid length 1, expected a tuple of size 2"},
      {header_with(R"("quoted":"n")"), "invalid type: string \"n\", expected a tuple of size 2"},
      {header_with(R"("quoted":["n",1])"), "invalid type: integer `1`, expected a string"},
      {header_with(R"("invite":["Review",0,3600000])"),
       "invalid length 3, expected struct Invitation with 4 elements"},
      {header_with(R"("unsubscribe":{"https":[],"mailto":[]})"), "missing field `one_click`"},
      {without({"from"}).insert(1, R"("from":{"address":"x"},)"), "missing field `name`"},
      {without({"parts"}).insert(1, R"("parts":[["2","image/png",0,false]],)"),
       "invalid length 4, expected struct PartMeta with 5 elements"},
      {array22, "invalid length 22, expected struct Header with 23 elements"},
      {"[]", "invalid length 1, expected struct Header with 23 elements"},
      {R"("m1")", "invalid type: string \"m1\", expected struct Header"},
      {"false", "invalid type: boolean `false`, expected struct Header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(value_outcome<Header>(c.in), c.want);
    const std::string t = text_outcome<Header>(c.in);
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(bare(t), c.want);
  }
  const std::string array24 = array22.substr(0, array22.size() - 1) + ",false,1]";
  EXPECT_EQ(value_outcome<Header>(array24), "invalid length 24, expected fewer elements in array");
  EXPECT_EQ(bare(text_outcome<Header>(array24)), "trailing characters");
  EXPECT_EQ(bare(text_outcome<Header>(header_with(R"("id":"m2")"))), "duplicate field `id`");
  auto later = from_parsed<Header>(header_with(R"("id":"m2")"));
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->id, "m2");
}

TEST(MailHeader, AutomatedIsAKeptText) {
  auto a = json::from_text<Header>(header_with(R"("automated":"list")"));
  auto b = from_parsed<Header>(header_with(R"("automated":"list")"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->automated && b->automated);
  EXPECT_EQ(*a->automated, "list");
  // Both refer to the one kept copy.
  EXPECT_EQ(a->automated->data(), b->automated->data());
  EXPECT_EQ(a->automated->data(), orvel_domain::statics::keep("list").data());

  const std::string long_ascii(200, 'a');
  // 127 ASCII bytes, then a two-byte character at bytes 128 and 129.
  const std::string split = std::string(127, 'b') + "\xc3\xa9" + "tail";
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {long_ascii, std::string(128, 'a')},
      {split, std::string(127, 'b')},
      {std::string(126, 'c') + "\xc3\xa9", std::string(126, 'c') + "\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string in = header_with(R"("automated":")" + c.in + "\"");
    auto t = json::from_text<Header>(in);
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE(t->automated);
    EXPECT_EQ(t->automated->view(), c.want);
    auto v = from_parsed<Header>(in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->automated->data(), t->automated->data());
  }
}

}  // namespace header_test
}  // namespace orvel_api::mail
