#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/facts/unsubscribe.hpp"

#include <gtest/gtest.h>

#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace unsubscribe_test {

using orvel_api::mail::Unsubscribe;
using orvel_api::mail::UnsubscribeMail;

TEST(UnsubscribeParse, TargetsInHeaderOrder) {
  const std::string long_target = "https://x.example/" + std::string(2048 - 18, 'a');
  struct Case {
    const char* name;
    std::string header;
    bool post;
    std::optional<Unsubscribe> want;
  } cases[] = {
      {"empty", "", true, std::nullopt},
      {"commas and spaces", " , ,\t", true, std::nullopt},
      {"web and mail",
       "<mailto:list@x.example?subject=stop>, <https://x.example/u?id=1>",
       true,
       Unsubscribe{{"https://x.example/u?id=1"}, {{"list@x.example", "stop", ""}}, true, {}, {}}},
      {"double brackets, capitals kept", "<<HTTPS://X.example/U>>", false,
       Unsubscribe{{"HTTPS://X.example/U"}, {}, false, {}, {}}},
      {"space inside brackets", "<https://x.example/a b>", true, std::nullopt},
      {"a target of 2048 bytes", "<" + long_target + ">", false, Unsubscribe{{long_target}, {}, false, {}, {}}},
      {"a target of 2049 bytes", "<" + long_target + "a>", false, std::nullopt},
      {"plain http elsewhere", "<http://x.example/u>", true, std::nullopt},
      {"plain http on loopback", "<http://127.0.0.1:8080/u>, <http://localhost/u>", true,
       Unsubscribe{{"http://127.0.0.1:8080/u", "http://localhost/u"}, {}, true, {}, {}}},
      {"mail without at sign dropped", "<mailto:nobody?subject=x>", true, std::nullopt},
      {"escaped at sign", "<mailto:a%40x.example>", false, Unsubscribe{{}, {{"a@x.example", "", ""}}, false, {}, {}}},
      {"fields: later wins, capitals, empty names", "<mailto:a@x.example?Subject=one&subject=two&=x&BODY=b%20c&z>",
       false, Unsubscribe{{}, {{"a@x.example", "two", "b c"}}, false, {}, {}}},
      {"post with mail targets only", "<mailto:a@x.example>", true,
       Unsubscribe{{}, {{"a@x.example", "", ""}}, false, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unsubscribe::parse(c.header, c.post), c.want);
  }
}

TEST(UnsubscribeParse, PercentDecodingAndListKeys) {
  struct Pct {
    const char* in;
    std::string out;
  } pcts[] = {
      {"a%20b", "a b"}, {"a+b", "a+b"},   {"100%x1", "100%x1"}, {"end%2", "end%2"},
      {"%+9", "\x09"},  {"%4A%4a", "JJ"}, {"%FF", "\xef\xbf\xbd"},
  };
  for (const auto& p : pcts) {
    SCOPED_TRACE(p.in);
    EXPECT_EQ(unsubscribe::pct(p.in), p.out);
  }
  struct Key {
    const char* header;
    std::string key;
  } keys[] = {
      {"<https://a.example/u>, <mailto:List@X.example>", "list@x.example"},
      {"<https://User@News.Example:8443/path?q#f>", "user@news.example:8443"},
      {"<https://a.example?x=1>", "a.example"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.header);
    auto parsed = unsubscribe::parse(k.header, false);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(unsubscribe::list_key(*parsed), k.key);
  }
  EXPECT_EQ(unsubscribe::list_key(Unsubscribe{}), "");
}

// Three messages of one sender (two of one list, one of another) and one
// without a header.
constexpr std::string_view kRows = R"sql(
INSERT INTO accounts VALUES('a','Account','imap','Me','me@example.com',0,'folders',1);
INSERT INTO conversations VALUES('a','c1','News',1,'p',0);
INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES
  ('a','m1','c1','News','News@List.example',1,'p',0,0),('a','m2','c1','News','news@list.example',2,'p',0,0),
  ('a','m3','c1','News','news@list.example',3,'p',0,0),('a','m4','c1','News','news@list.example',4,'p',0,0);
INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub,unsub_post) VALUES
  ('a','m1','<1@x>','[]','[]','s','<https://list.example/u1>',1),
  ('a','m2','<2@x>','[]','[]','s','<https://LIST.example/u2>',0),
  ('a','m3','<3@x>','[]','[]','s','<mailto:leave@list.example>',0),
  ('a','m4','<4@x>','[]','[]','s',NULL,0);
)sql";

TEST(UnsubscribeStore, DoneStateFollowsSenderAndList) {
  testing::StartedProfile p(kRows);
  auto first = p.s.mail_facts().unsubscribe("a", "m1");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_TRUE((*first)->one_click);
  EXPECT_FALSE((*first)->done_ms);

  // Nothing to record for a message without a header.
  ASSERT_TRUE(p.s.mail_facts().unsubscribed("a", "m4", "mail", 5));
  EXPECT_EQ(p.count("SELECT count(*) FROM unsubscribed"), 0);
  auto none = p.s.mail_facts().unsubscribe("a", "m4");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(p.s.mail_facts().unsubscribed("a", "m1", "mail", 10));
  ASSERT_TRUE(p.s.mail_facts().unsubscribed("a", "m1", "oneClick", 20));
  EXPECT_EQ(p.count("SELECT count(*) FROM unsubscribed"), 1);
  EXPECT_EQ(p.text("SELECT sender||' '||list||' '||at_ms||' '||how FROM unsubscribed"),
            "news@list.example list.example 20 oneClick");

  struct Case {
    const char* entry;
    std::optional<std::int64_t> done_ms;
  } cases[] = {{"m1", 20}, {"m2", 20}, {"m3", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = p.s.mail_facts().unsubscribe("a", c.entry);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->done_ms, c.done_ms);
    EXPECT_EQ((*got)->done_how, c.done_ms ? std::optional<std::string>("oneClick") : std::nullopt);
  }
}

}  // namespace unsubscribe_test
}  // namespace orvel_store
