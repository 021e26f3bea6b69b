// The JSON forms of people found, senders whose images show and HTML bodies,
// alone and inside the answers that carry them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::mail {
namespace mail_bodies_test {

namespace json = orvel_core::json;
using orvel_api::testing::bare;
using orvel_api::testing::expect_round_trips;
using orvel_api::testing::text_outcome;
using orvel_api::testing::value_outcome;
using Pair = std::pair<std::string, std::optional<HtmlBody>>;

struct Case {
  std::string in;
  std::string want;  // "(read)", or the message without its position
};

// The same words from text (with a position) and from a parsed value.
template <class T>
void expect_outcomes(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(value_outcome<T>(c.in), c.want);
    const std::string t = text_outcome<T>(c.in);
    EXPECT_EQ(bare(t), c.want);
    if (c.want != "(read)") { EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t; }
  }
}

TEST(MailPersonHit, Forms) {
  const PersonHit hit{"Ann", "ann@x", true, 1, 2};
  EXPECT_EQ(json::to_text(hit),
            R"({"name":"Ann","address":"ann@x","written_to":true,"last_seen_ms":1,"written_recently":2})");
  EXPECT_EQ(json::debug_text(hit),
            R"(PersonHit { name: "Ann", address: "ann@x", written_to: true, last_seen_ms: 1, written_recently: 2 })");
  expect_round_trips(hit);
  EXPECT_EQ(*json::from_text<PersonHit>(R"(["Ann","ann@x",true,1,2])"), hit);
  expect_outcomes<PersonHit>({
      {R"({"written_recently":2,"x":{},"last_seen_ms":1,"written_to":true,"address":"ann@x","name":"Ann"})",
       "(read)"},
      {R"({"name":"Ann","address":"ann@x","last_seen_ms":1,"written_recently":2})", "missing field `written_to`"},
      {R"({"name":"Ann","address":"ann@x","written_to":null,"last_seen_ms":1,"written_recently":2})",
       "invalid type: null, expected a boolean"},
      {R"({"name":"Ann","address":"ann@x","written_to":true,"last_seen_ms":-9223372036854775808,"written_recently":0})",
       "(read)"},
      {R"(["Ann","ann@x",true,1])", "invalid length 4, expected struct PersonHit with 5 elements"},
      {R"("Ann")", "invalid type: string \"Ann\", expected struct PersonHit"},
  });
  EXPECT_EQ(value_outcome<PersonHit>(R"(["Ann","ann@x",true,1,2,3])"),
            "invalid length 6, expected fewer elements in array");
  EXPECT_NE(text_outcome<PersonHit>(R"(["Ann","ann@x",true,1,2,3])"), "(read)");
  EXPECT_EQ(bare(text_outcome<PersonHit>(
                R"({"name":"A","name":"B","address":"a","written_to":true,"last_seen_ms":1,"written_recently":2})")),
            "duplicate field `name`");
}

TEST(MailImageSender, Forms) {
  const ImageSender anywhere{"x", std::nullopt, 5};
  EXPECT_EQ(json::to_text(anywhere), R"({"sender":"x","account":null,"added_ms":5})");
  EXPECT_EQ(json::render(json::to_value(ImageSender{"x.example", "a1", 5})),
            R"({"account":"a1","added_ms":5,"sender":"x.example"})");
  EXPECT_EQ(json::debug_text(anywhere), R"(ImageSender { sender: "x", account: None, added_ms: 5 })");
  expect_round_trips(anywhere);
  EXPECT_EQ(*json::from_text<ImageSender>(R"({"sender":"x","added_ms":5})"), anywhere);
  EXPECT_EQ(*json::from_text<ImageSender>(R"(["x",null,5])"), anywhere);
  EXPECT_EQ(*json::from_text<ImageSender>(R"(["x","a1",5])"), (ImageSender{"x", "a1", 5}));
  expect_outcomes<ImageSender>({
      {R"({"sender":"x"})", "missing field `added_ms`"},
      {R"({"sender":"x","account":null,"added_ms":5,"more":[1]})", "(read)"},
      {R"({"sender":"x","account":1,"added_ms":5})", "invalid type: integer `1`, expected a string"},
      {R"({"sender":null,"added_ms":5})", "invalid type: null, expected a string"},
      {R"(["x",null])", "invalid length 2, expected struct ImageSender with 3 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct ImageSender"},
  });
}

TEST(MailHtmlBody, Forms) {
  const HtmlBody plain{"<p>\"hi\"</p>", {}, false};
  EXPECT_EQ(json::to_text(plain), R"({"html":"<p>\"hi\"</p>","inline_images":[],"legacy_metadata":false})");
  EXPECT_EQ(json::debug_text(plain),
            R"(HtmlBody { html: "<p>\"hi\"</p>", inline_images: [], legacy_metadata: false })");
  expect_round_trips(plain);
  const HtmlBody rich{"<img src=\"cid:a\">", {InlineImage{"a", "image/png", {0x00, 0x01}}}, true};
  EXPECT_EQ(json::to_text(rich),
            R"({"html":"<img src=\"cid:a\">","inline_images":[{"content_id":"a","mime":"image/png",)"
            R"("bytes":"AAE="}],"legacy_metadata":true})");
  expect_round_trips(rich);
  EXPECT_EQ(*json::from_text<HtmlBody>(R"(["x",[],false])"), (HtmlBody{"x", {}, false}));
  expect_outcomes<HtmlBody>({
      {R"({"html":"x","legacy_metadata":true})", "missing field `inline_images`"},
      {R"({"inline_images":[],"legacy_metadata":true})", "missing field `html`"},
      {R"({"html":"x","inline_images":null,"legacy_metadata":true})", "invalid type: null, expected a sequence"},
      {R"({"html":"x","inline_images":[],"legacy_metadata":null})", "invalid type: null, expected a boolean"},
      {R"({"html":"x","inline_images":[["a","m","AAE"]],"legacy_metadata":true})", "not base64"},
      {R"({"html":"x","inline_images":[],"legacy_metadata":true,"alt":1})", "(read)"},
      {R"(["x",[]])", "invalid length 2, expected struct HtmlBody with 3 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct HtmlBody"},
  });
  EXPECT_EQ(value_outcome<HtmlBody>(R"(["x",[],false,1])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(bare(text_outcome<HtmlBody>(R"({"html":"x","html":"y","inline_images":[],"legacy_metadata":true})")),
            "duplicate field `html`");
}

TEST(MailHtmlBody, BodyPairs) {
  EXPECT_EQ(json::to_text(Pair{"m1", std::nullopt}), R"(["m1",null])");
  EXPECT_EQ(json::to_text(Pair{"m1", HtmlBody{"x", {}, false}}),
            R"(["m1",{"html":"x","inline_images":[],"legacy_metadata":false}])");
  expect_outcomes<Pair>({
      {R"(["m1",null])", "(read)"},
      {R"(["m1",["x",[],false]])", "(read)"},
      {R"(["m1"])", "invalid length 1, expected a tuple of size 2"},
      {R"(["m1",{"html":"x"}])", "missing field `inline_images`"},
  });
  EXPECT_NE(text_outcome<Pair>(R"(["m1",null,null])"), "(read)");
  EXPECT_NE(value_outcome<Pair>(R"(["m1",null,null])"), "(read)");
  auto none = json::from_text<Pair>(R"(["m1",null])");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, "m1");
  EXPECT_FALSE(none->second);
}

TEST(MailHtmlBody, AnswersThatCarryThem) {
  using orvel_api::answer::Answer;
  struct Form {
    const char* name;
    Answer answer;
    std::string want;  // the whole text, or some text inside it
    bool whole;
  };
  const std::vector<Form> forms = {
      {"no rich body", Answer(Answer::RichBody{std::nullopt}), R"({"RichBody":null})", true},
      {"rich body", Answer(Answer::RichBody{HtmlBody{"x", {}, true}}),
       R"({"RichBody":{"html":"x","inline_images":[],"legacy_metadata":true}})", true},
      {"no image senders", Answer(Answer::ImageSenders{{}}), R"({"ImageSenders":[]})", true},
      {"no people", Answer(Answer::People{{}}), R"({"People":[]})", true},
      {"people", Answer(Answer::People{{PersonHit{"n", "a", false, 0, 0}}}),
       R"({"People":[{"name":"n","address":"a","written_to":false,"last_seen_ms":0,"written_recently":0}]})", true},
      {"no bodies", Answer(Answer::ReaderWithBodies{reader::ReaderPage{}, {}}), R"("next":null},"bodies":[]}})",
       false},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string text = orvel_api::answer::to_text(f.answer).value();
    if (f.whole)
      EXPECT_EQ(text, f.want);
    else
      EXPECT_NE(text.find(f.want), std::string::npos) << text;
    auto back = json::from_text<Answer>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, f.answer);
  }
}

}  // namespace mail_bodies_test
}  // namespace orvel_api::mail
