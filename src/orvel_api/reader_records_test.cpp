// Every record a reader answer can carry reads back from its own compact JSON
// text, and from its value tree, equal to what was written: the card and
// header records, reader pages and messages, header extras, markup facts,
// impostor notes, invitation facts, the broadcasts and the two command
// choices; then the answers that carry them, as a kept reply holds them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/mail_header.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_api/reader_choices.hpp"
#include "orvel_api/reader_files.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvel_api/reader_progress.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::reader {
namespace reader_records_test {

namespace cj = orvel_core::json;
using orvel_api::testing::expect_refusals;
using orvel_api::testing::Refusal;
using orvel_domain::statics::keep;

mail::Unsubscribe unsubscribe() {
  return mail::Unsubscribe{{"https://l.example/u", "https://l.example/v"},
                           {mail::UnsubscribeMail{"leave@l.example", "", "please"}},
                           true,
                           1700000000000,
                           "oneClick"};
}

mail::FileInfo file() {
  mail::FileInfo f;
  f.id = "2";
  f.name = "invite.ics";
  f.size = 812;
  f.mime = "text/calendar";
  f.downloadable = true;
  f.inline_ = true;
  f.cached = true;
  f.detected = "text/calendar";
  f.size_estimated = true;
  f.too_large = false;
  f.calendar = orvel_mail::facts::CalendarFacts{"REQUEST", "Review", "5 March 09:30", "5 March 10:30",
                                                1709631000000, std::nullopt, false, " Room 4 ",
                                                "Ann", "ann@example.com"};
  f.message = orvel_mail::facts::MessageFacts{"Fwd: \"quoted\"", "Bo <bo@example.com>", "Tue, 5 Mar 2024",
                                              std::nullopt};
  f.original_name = "invite (1).ics";
  return f;
}

mail::Header header() {
  mail::Header h;
  h.automated = keep("list");
  h.images_allowed = true;
  h.unsubscribe = unsubscribe();
  h.problem = "messageTooLarge";
  h.arrived_at = "me@example.com";
  h.starred = true;
  h.size_estimate = 4294967295u;
  h.unread = true;
  h.parts = {mail::PartMeta{"1", "text/plain", 12, false, true}, mail::PartMeta{"2", "text/calendar", 812, true, false}};
  h.mailboxes = {"INBOX", "Work"};
  h.id = "m2";
  h.date = -5;
  h.from = mail::Person{"Ann \\ \"A\"", "ann@example.com"};
  h.to = {mail::Person{"", "me@example.com"}};
  h.cc = {mail::Person{"Di", std::nullopt}};
  h.preview = "line\ttab\u00e9";
  h.quoted = std::pair<std::string, std::string>{"On Monday Ann wrote:", "> quoted\n"};
  h.invite = mail::Invitation{"Review", 1709631000000, 1709634600000, ""};
  h.attachments = {file()};
  h.mime = "text/plain";
  h.fetchable = true;
  h.text = "hello\n";
  h.clipped = true;
  return h;
}

mail::Card card() {
  return mail::Card{"a1", "c1", "Review", 1709631000000, "Updates", true, true, false, true, true, 3,
                    "Ann", "p", "ann@example.com", 2, true, "rule", "me@example.com"};
}

mail::HtmlBody html() {
  return mail::HtmlBody{"<p>hi</p>",
                        {mail::InlineImage{"logo@x", "image/png", bytes::Bytes{0, 1, 254, 255}},
                         mail::InlineImage{"empty@x", "image/gif", bytes::Bytes{}}},
                        true};
}

ReaderMessage message() {
  ReaderMessage m;
  m.text_cut = TextCut{"1", 65536, 90000};
  m.from_raw = "Ann via List";
  m.headers = MessageHeaders{"<id@example.com>", {"r@example.com", "s@example.com"}, "<mailto:u@l.example>",
                             std::vector<std::string>{}};
  m.text = TextState::NotFetched{false};
  m.from_me = true;
  m.header = header();
  m.content = ContentState::Failed{fault::Fault::Offline{}};
  m.markup = {Markup{"ViewAction", std::nullopt, "https://shop.example/o/1", "shop.example", true},
              Markup{"Order", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
              Markup{"Flight", "Trip", "https://x.example", "x.example", false}};
  m.authenticated_domain = "shop.example";
  m.impostor = Impostor::Lookalike{"paypa1.com", "paypal.com"};
  return m;
}

ReaderPage page() {
  ReaderPage p;
  p.earlier = "m0";
  p.failure = fault::Fault::Offline{};
  p.failed = 1;
  p.ready = 2;
  p.start = "m1";
  p.focus = "m2";
  p.key = list::Key{"a1", "c1"};
  p.title = "Review";
  p.revision = 18446744073709551615u;
  p.total = 250;
  ReaderMessage bare;
  bare.from_raw = "";
  bare.header.id = "m3";
  p.messages = {message(), bare};
  p.next = "m3";
  return p;
}

orvel_mail::invite::Invitation invitation() {
  orvel_mail::invite::Invitation i;
  i.uid = "uid-1@example.com";
  i.sequence = 3;
  i.kind = orvel_mail::invite::Kind::Update{};
  i.summary = "Review";
  i.location = "Room 4";
  i.start = orvel_mail::invite::When{1709631000000, "Europe/Berlin", "2024-03-05T10:30", false, false};
  i.all_day = false;
  return i;
}

std::vector<InvitationFacts> invitations() {
  KeptAnswer moved{orvel_mail::invite::Partstat::Accepted{}, 1700000000000, 2, 41, false,
                   {keep("time"), keep("place")}};
  KeptAnswer still{orvel_mail::invite::Partstat::Other{"X-MAYBE"}, -1, -7, std::nullopt, true, {}};
  return {InvitationFacts{invitation(), "2024-03-05 10:30", std::nullopt, moved},
          InvitationFacts{invitation(), "2024-03-05", "2024-03-06", still},
          InvitationFacts{invitation(), std::nullopt, std::nullopt, std::nullopt}};
}

list::Summary summary(std::optional<Impostor> note) {
  list::Summary s;
  s.key = list::Key{"a1", "c1"};
  s.facts = card();
  s.participants = "Ann, me";
  s.people = {list::Participant{"Ann", "ann@example.com", false, true}};
  s.lead = "Ann";
  s.mailboxes = {"INBOX"};
  s.fresh = true;
  s.impostor = std::move(note);
  return s;
}

answer::SenderGroup sender_group(bool with_way_out) {
  answer::SenderGroup g{"a1", "news@l.example", "News", {"c2", "c1"}, 2, 1709631000000, "Weekly", std::nullopt};
  if (with_way_out) g.unsubscribe = std::tuple<std::string, std::string, mail::Unsubscribe>{"m2", "c2", unsubscribe()};
  return g;
}

struct Case {
  std::string name;
  std::function<void()> check;
};

// Written as compact text and as a value tree, each reads back equal; the
// text reads back from bytes and from its own parsed tree as well, and
// writing what was read gives the same text again.
template <class T>
Case kept(std::string name, T record) {
  return {std::move(name), [record = std::move(record)] {
            orvel_api::testing::expect_round_trips(record);
            const std::string text = orvel_api::testing::text_of(record);
            auto back = cj::from_text<T>(text);
            ASSERT_TRUE(back) << back.error().text() << "\n" << text;
            EXPECT_EQ(orvel_api::testing::text_of(*back), text);
            auto bytes = cj::from_bytes<T>(text);
            ASSERT_TRUE(bytes) << bytes.error().text();
            EXPECT_EQ(*bytes, record);
            auto parsed = orvel_api::testing::from_parsed<T>(text);
            ASSERT_TRUE(parsed) << parsed.error().text();
            EXPECT_EQ(*parsed, record);
          }};
}

TEST(ReaderRecords, EveryRecordReadsBackFromItsOwnJson) {
  namespace a = orvel_api::answer;
  const std::vector<Case> cases = {
      kept("card", card()),
      kept("card without optional texts",
           mail::Card{"a", "c", "", 0, "", false, false, false, false, false, 0, "", "", std::nullopt, 0, false, "",
                      std::nullopt}),
      kept("header", header()),
      kept("header left plain", mail::Header{}),
      kept("person", mail::Person{"Ann", "ann@example.com"}),
      kept("person without address", mail::Person{"", std::nullopt}),
      kept("file", file()),
      kept("file plain", mail::FileInfo{}),
      kept("invitation in brief", mail::Invitation{"Review", -1, 0, ""}),
      kept("part", mail::PartMeta{"1.2", "image/png", 18446744073709551615u, true, true}),
      kept("person hit", mail::PersonHit{"Ann", "ann@example.com", true, -3, 4294967295u}),
      kept("inline image", mail::InlineImage{"c@x", "image/png", bytes::Bytes{1, 2, 3, 4, 5}}),
      kept("inline image without bytes", mail::InlineImage{"c@x", "image/png", bytes::Bytes{}}),
      kept("html body", html()),
      kept("image sender", mail::ImageSender{"example.com", "a1", 5}),
      kept("image sender anywhere", mail::ImageSender{"ann@example.com", std::nullopt, 0}),
      kept("identity fact", mail::IdentityFact{"me@example.com", keep("smtpTestRequired"), 9, false, "refused"}),
      kept("identity fact bare", mail::IdentityFact{"me@example.com", std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt}),
      kept("unsubscribe mail", mail::UnsubscribeMail{"u@l.example", "unsubscribe", ""}),
      kept("unsubscribe", unsubscribe()),
      kept("unsubscribe not done", mail::Unsubscribe{{}, {}, false, std::nullopt, std::nullopt}),
      kept("sender group with its way out", sender_group(true)),
      kept("sender group without", sender_group(false)),
      kept("summary with a note", summary(Impostor::Name{""})),
      kept("summary without", summary(std::nullopt)),
      kept("reader page", page()),
      kept("reader page empty", ReaderPage{}),
      kept("reader message", message()),
      kept("reader message plain", ReaderMessage{}),
      kept("message headers", message().headers),
      kept("message headers none", MessageHeaders{}),
      kept("markup", message().markup),
      kept("markup unmatched", Markup{"TrackAction", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
      kept("impostor name", Impostor(Impostor::Name{"ann@example.com"})),
      kept("impostor lookalike", Impostor(Impostor::Lookalike{"paypa1.com", "paypal.com"})),
      kept("impostor unverified", Impostor(Impostor::Unverified{"bank.example", false})),
      kept("impostor unverified money", Impostor(Impostor::Unverified{"bank.example", true})),
      kept("text cut", TextCut{"2", 0, 0}),
      kept("transfer fetching", TransferProgress{3, 10, 500, TransferStage::Fetching}),
      kept("transfer failed", TransferProgress{3, 0, std::nullopt, TransferStage::Failed}),
      kept("draft conflict", DraftChange{"d1", "a1", orvel_mail::DraftServer::Conflict{7}, "the other"}),
      kept("draft waiting", DraftChange{"d1", "a1", orvel_mail::DraftServer::Waiting{"offline", 9}, std::nullopt}),
      kept("check held", CheckProgress{8, -3, "held"}),
      kept("check starting", CheckProgress{8, std::nullopt, "starting"}),
      kept("draft keep", DraftKeep::Local),
      kept("unsubscribe one-click", UnsubscribeHow::OneClick),
      kept("unsubscribe mail", UnsubscribeHow::Mail),
      kept("unsubscribe agent", UnsubscribeHow::Agent),
      kept("invitation facts", invitations()),
      kept("kept answer", *invitations().front().answer),
      kept("answer reader", a::Answer(a::Answer::Reader{page()})),
      kept("answer opened", a::Answer(a::Answer::Opened{page(), -4})),
      kept("answer opened without undo", a::Answer(a::Answer::Opened{ReaderPage{}, std::nullopt})),
      kept("answer reader with bodies",
           a::Answer(a::Answer::ReaderWithBodies{page(), {{"m2", html()}, {"m3", std::nullopt}}})),
      kept("answer invitations", a::Answer(a::Answer::Invitations{invitations()})),
      kept("answer rich body", a::Answer(a::Answer::RichBody{html()})),
      kept("answer no rich body", a::Answer(a::Answer::RichBody{std::nullopt})),
      kept("answer people", a::Answer(a::Answer::People{{mail::PersonHit{"Ann", "a@x", false, 1, 2}}})),
      kept("answer image senders", a::Answer(a::Answer::ImageSenders{{mail::ImageSender{"x.example", "a1", 5}}})),
      kept("answer summaries", a::Answer(a::Answer::Summaries{{summary(Impostor::Unverified{"x.example", true}),
                                                                summary(std::nullopt)}})),
      kept("answer sender groups", a::Answer(a::Answer::SenderGroups{{sender_group(true), sender_group(false)}})),
      kept("answer screened", a::Answer(a::Answer::Screened{true, {sender_group(true)}})),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(ReaderRecords, WrittenForms) {
  struct Form {
    std::string name, got, want;
  };
  ReaderMessage plain;
  const std::vector<Form> forms = {
      {"empty page", cj::to_text(ReaderPage{}),
       R"({"earlier":null,"failure":null,"failed":0,"ready":0,"start":null,"focus":null,)"
       R"("key":{"account":"","id":""},"title":"","revision":0,"total":0,"messages":[],"next":null})"},
      {"headers listed empty", cj::to_text(MessageHeaders{"<a@b>", {}, std::nullopt, std::vector<std::string>{}}),
       R"({"message_id_header":"<a@b>","reply_to":[],"list_unsubscribe":null,"delivered_to":[]})"},
      {"order fact", cj::to_text(Markup{"Order", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
       R"({"kind":"Order","name":null,"target":null,"domain":null,"sender_match":null})"},
      {"matched fact", cj::to_text(Markup{"ViewAction", std::nullopt, "https://s.example/o", "s.example", false}),
       R"({"kind":"ViewAction","name":null,"target":"https://s.example/o","domain":"s.example","sender_match":false})"},
      {"name note", cj::to_text(Impostor(Impostor::Name{""})), R"({"Name":{"usual":""}})"},
      {"lookalike note", cj::to_text(Impostor(Impostor::Lookalike{"paypa1.com", "paypal.com"})),
       R"({"Lookalike":{"domain":"paypa1.com","like":"paypal.com"}})"},
      {"unverified note", cj::to_text(Impostor(Impostor::Unverified{"b.example", false})),
       R"({"Unverified":{"domain":"b.example","money":false}})"},
      {"note debug", cj::debug_text(std::optional<Impostor>(Impostor::Unverified{"b.example", true})),
       R"(Some(Unverified { domain: "b.example", money: true }))"},
      {"no note debug", cj::debug_text(std::optional<Impostor>()), "None"},
      {"page debug", cj::debug_text(ReaderPage{}),
       R"(ReaderPage { earlier: None, failure: None, failed: 0, ready: 0, start: None, focus: None, )"
       R"(key: Key { account: "", id: "" }, title: "", revision: 0, total: 0, messages: [], next: None })"},
      {"fact debug", cj::debug_text(Markup{"ViewAction", std::nullopt, "https://s\"x", "s", true}),
       R"(Markup { kind: "ViewAction", name: None, target: Some("https://s\"x"), domain: Some("s"), )"
       R"(sender_match: Some(true) })"},
      {"headers debug", cj::debug_text(MessageHeaders{"<a@b>", {"r"}, std::nullopt, std::vector<std::string>{}}),
       R"(MessageHeaders { message_id_header: Some("<a@b>"), reply_to: ["r"], list_unsubscribe: None, )"
       R"(delivered_to: Some([]) })"},
      {"kept answer", cj::to_text(*invitations().front().answer),
       R"({"answer":"Accepted","at_ms":1700000000000,"sequence":2,"held":41,"stands":false,"changed":["time","place"]})"},
      {"kept answer standing", cj::to_text(*invitations()[1].answer),
       R"({"answer":{"Other":"X-MAYBE"},"at_ms":-1,"sequence":-7,"held":null,"stands":true,"changed":[]})"},
      {"other status", cj::to_text(KeptAnswer{orvel_mail::invite::Partstat::Other{"X"}, 0, 0, std::nullopt, true, {}}),
       R"({"answer":{"Other":"X"},"at_ms":0,"sequence":0,"held":null,"stands":true,"changed":[]})"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.got, f.want);
  }
  // Pieces of larger forms: the headers nested under their own key, the
  // message's last keys, the answers that carry a page.
  const std::vector<Form> parts = {
      {"headers nested", cj::to_text(plain),
       R"({"text_cut":null,"from_raw":"","headers":{"message_id_header":null,"reply_to":[],"list_unsubscribe":null,)"
       R"("delivered_to":null},"text":"Here","from_me":false,"header":{)"},
      {"message tail", cj::to_text(plain), R"(},"content":"NotLoaded","markup":[],"authenticated_domain":null,"impostor":null})"},
      {"opened", answer::to_text(answer::Answer(answer::Answer::Opened{ReaderPage{}, std::nullopt})).value(),
       R"({"Opened":{"reader":{"earlier":null,)"},
      {"opened undo", answer::to_text(answer::Answer(answer::Answer::Opened{ReaderPage{}, 7})).value(), R"("next":null},"undo":7}})"},
      {"reader", answer::to_text(answer::Answer(answer::Answer::Reader{ReaderPage{}})).value(), R"({"Reader":{"earlier":null,)"},
      {"bodies pairs", answer::to_text(answer::Answer(answer::Answer::ReaderWithBodies{ReaderPage{}, {{"m", std::nullopt}}})).value(),
       R"("next":null},"bodies":[["m",null]]}})"},
      {"summary without note", cj::to_text(summary(std::nullopt)), R"("fresh":true,"impostor":null,"signin":null})"},
  };
  for (const auto& f : parts) {
    SCOPED_TRACE(f.name);
    EXPECT_NE(f.got.find(f.want), std::string::npos) << f.got;
  }
}

// A page object holding every required member, with `more` inside.
std::string page_with(std::string_view more) {
  std::string out = R"({"failed":0,"ready":0,"key":{"account":"a","id":"c"},"title":"t","revision":1,"total":0,"messages":[])";
  if (!more.empty()) {
    out += ',';
    out += more;
  }
  return out + "}";
}

const std::string kHeader =
    R"({"images_allowed":false,"starred":false,"unread":false,"parts":[],"mailboxes":[],"id":"m","date":0,)"
    R"("from":{"name":""},"to":[],"cc":[],"preview":"","attachments":[],"fetchable":false,"clipped":false})";

std::string message_with(std::string_view more) {
  std::string out = R"({"from_raw":"A","text":"Here","from_me":false,"header":)" + kHeader +
                    R"(,"content":"Loaded","markup":[])";
  if (!more.empty()) {
    out += ',';
    out += more;
  }
  return out + "}";
}

const std::string kHeadersEmpty = R"({"message_id_header":null,"reply_to":[],"list_unsubscribe":null,"delivered_to":null})";

TEST(ReaderRecords, PageAndMessageReading) {
  expect_refusals<ReaderPage>({
      {"required only", page_with(""), ""},
      {"optionals null", page_with(R"("earlier":null,"failure":null,"start":null,"focus":null,"next":null)"), ""},
      {"foreign object skipped", page_with(R"("x":{"title":1,"y":[null]})"), ""},
      {"without title", R"({"failed":0,"ready":0,"key":{"account":"a","id":"c"},"revision":1,"total":0,"messages":[]})",
       "`title`"},
      {"title twice", page_with(R"("title":"u")"), "duplicate field `title`", false},
      {"negative count", R"({"failed":0,"ready":-1,"key":{"account":"a","id":"c"},"title":"t","revision":1,"total":0,"messages":[]})", "*"},
      {"fractional count", R"({"failed":0.5,"ready":0,"key":{"account":"a","id":"c"},"title":"t","revision":1,"total":0,"messages":[]})",
       "floating point"},
      {"twelve values", R"([null,null,0,0,null,null,{"account":"a","id":"c"},"t",1,0,[],null])", ""},
      {"eleven values", R"([null,null,0,0,null,null,{"account":"a","id":"c"},"t",1,0,[]])", "invalid length 11"},
      {"thirteen values", R"([null,null,0,0,null,null,{"account":"a","id":"c"},"t",1,0,[],null,null])", "*"},
      {"a message that fails", R"({"failed":0,"ready":0,"key":{"account":"a","id":"c"},"title":"t","revision":1,"total":0,"messages":[{}]})",
       "missing field"},
      {"string", R"("page")", "*"},
  });
  const std::string nine = R"([null,"A",)" + kHeadersEmpty + R"(,"Here",false,)" + kHeader + R"(,"Loaded",[],null)";
  expect_refusals<ReaderMessage>({
      {"without headers", message_with(""), ""},
      {"headers null", message_with(R"("headers":null)"), "expected struct MessageHeaders"},
      {"impostor null", message_with(R"("impostor":null)"), ""},
      {"foreign key skipped", message_with(R"("extra":{"headers":null})"), ""},
      {"without markup", R"({"from_raw":"A","text":"Here","from_me":false,"header":)" + kHeader + R"(,"content":"Loaded"})",
       "missing field `markup`"},
      {"nine values", nine + "]", ""},
      {"ten values", nine + R"(,{"Name":{"usual":"u"}}])", ""},
      {"eleven values", nine + ",null,null]", "*"},
      {"eight values", R"([null,"A",)" + kHeadersEmpty + R"(,"Here",false,)" + kHeader + R"(,"Loaded",[]])", "invalid length 8"},
  });
  auto bare = cj::from_text<ReaderMessage>(message_with(""));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->headers, MessageHeaders{});
  EXPECT_FALSE(bare->impostor);
  EXPECT_FALSE(bare->text_cut);
  auto nine_read = cj::from_text<ReaderMessage>(nine + "]");
  ASSERT_TRUE(nine_read) << nine_read.error().text();
  EXPECT_FALSE(nine_read->impostor);
  auto page_read = cj::from_text<ReaderPage>(page_with(""));
  ASSERT_TRUE(page_read) << page_read.error().text();
  EXPECT_FALSE(page_read->earlier || page_read->failure || page_read->start || page_read->focus || page_read->next);
}

TEST(ReaderRecords, HeaderExtrasReading) {
  expect_refusals<MessageHeaders>({
      {"reply-to alone", R"({"reply_to":[]})", ""},
      {"empty object", "{}", "missing field `reply_to`"},
      {"reply-to null", R"({"reply_to":null})", "*"},
      {"reply-to a string", R"({"reply_to":"r@x"})", "*"},
      {"reply-to holding a number", R"({"reply_to":["r@x",1]})", "*"},
      {"foreign key skipped", R"({"x":[1,{"reply_to":null}],"reply_to":["r@x"]})", ""},
      {"id twice", R"({"message_id_header":"<a>","reply_to":[],"message_id_header":"<b>"})", "duplicate field", false},
      {"four values", "[null,[],null,null]", ""},
      {"three values", "[null,[],null]", "invalid length 3"},
      {"five values", "[null,[],null,null,null]", "*"},
      {"a number", "5", "*"},
  });
  auto listed = cj::from_text<MessageHeaders>(R"({"reply_to":[],"delivered_to":[]})");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->delivered_to);
  EXPECT_TRUE(listed->delivered_to->empty());
  EXPECT_EQ(cj::to_text(*listed), R"({"message_id_header":null,"reply_to":[],"list_unsubscribe":null,"delivered_to":[]})");
}

TEST(ReaderRecords, MarkupReading) {
  expect_refusals<Markup>({
      {"kind alone", R"({"kind":"ViewAction"})", ""},
      {"a kind outside the known ones", R"({"kind":"Recipe"})", ""},
      {"empty object", "{}", "missing field `kind`"},
      {"match as a string", R"({"kind":"ViewAction","sender_match":"true"})", "*"},
      {"kind twice", R"({"kind":"Order","kind":"Invoice"})", "duplicate field", false},
      {"five values", R"(["Invoice",null,null,null,null])", ""},
      {"four values", R"(["Invoice",null,null,null])", "invalid length 4"},
  });
  auto alone = cj::from_text<Markup>(R"({"kind":"ViewAction"})");
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, (Markup{"ViewAction", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ReaderRecords, ImpostorNoteReading) {
  expect_refusals<Impostor>({
      {"money before domain", R"({"Unverified":{"money":true,"domain":"b.example"}})", ""},
      {"extra keys skipped", R"({"Lookalike":{"x":{"a":[1]},"domain":"d","y":[],"like":"l"}})", ""},
      {"money as a word", R"({"Unverified":{"domain":"b","money":"false"}})", "*"},
      {"name without usual", R"({"Name":{}})", "missing field `usual`"},
      {"lookalike without like", R"({"Lookalike":{"domain":"d"}})", "missing field `like`"},
      {"unverified without money", R"({"Unverified":{"domain":"d"}})", "missing field `money`"},
      {"usual twice", R"({"Name":{"usual":"a","usual":"b"}})", "duplicate field", false},
      {"usual a number", R"({"Name":{"usual":1}})", "*"},
      {"bare variant name", R"("Lookalike")", "*"},
      {"lower-case key", R"({"lookalike":{"domain":"d","like":"l"}})", "unknown variant"},
      {"other key", R"({"Impostor":{"usual":"u"}})", "unknown variant"},
      {"empty object", "{}", "*"},
      {"two variants", R"({"Name":{"usual":"u"},"Unverified":{"domain":"d","money":true}})", "*"},
      {"a number", "1", "*"},
      {"a boolean", "true", "*"},
      {"an array", R"(["Name","u"])", "*"},
      {"array of one for lookalike", R"({"Lookalike":["d"]})", "*", false},
      {"array of three for lookalike", R"({"Lookalike":["d","l","x"]})", "*", false},
  });
  // Only the text reader takes the body as an array.
  auto pair = cj::from_text<Impostor>(R"({"Lookalike":["d.example","l.example"]})");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(*pair, Impostor(Impostor::Lookalike{"d.example", "l.example"}));
  EXPECT_FALSE(orvel_api::testing::from_parsed<Impostor>(R"({"Lookalike":["d.example","l.example"]})"));
  auto money = cj::from_text<Impostor>(R"({"Unverified":["b.example",false]})");
  ASSERT_TRUE(money) << money.error().text();
  EXPECT_EQ(*money, Impostor(Impostor::Unverified{"b.example", false}));
}

TEST(ReaderRecords, ChoicesAreReadByTheirNamesOnly) {
  expect_refusals<DraftKeep>({
      {"name", R"("Local")", ""},
      {"object with null", R"({"Local":null})", ""},
      {"lower case", R"("local")", "unknown variant"},
      {"object with an object", R"({"Local":{}})", "*"},
      {"empty object", "{}", "*"},
      {"a number", "0", "*"},
  });
  expect_refusals<UnsubscribeHow>({
      {"one-click", R"("OneClick")", ""},
      {"mail", R"("Mail")", ""},
      {"agent", R"({"Agent":null})", ""},
      {"recorded text", R"("oneClick")", "unknown variant"},
      {"command-line word", R"("one-click")", "unknown variant"},
      {"upper case", R"("MAIL")", "unknown variant"},
      {"two keys", R"({"Mail":null,"Agent":null})", "*"},
      {"object with true", R"({"Mail":true})", "*"},
      {"a boolean", "false", "*"},
      {"an array", R"(["Mail"])", "*"},
  });
}

TEST(ReaderRecords, InvitationFactsReading) {
  const std::string inv = cj::to_text(invitation());
  const std::string kept = R"("answer":"Declined","at_ms":5,"sequence":1,"stands":true,"changed":[])";
  expect_refusals<KeptAnswer>({
      {"without held", "{" + kept + "}", ""},
      {"foreign key skipped", R"({"x":{"answer":1},)" + kept + "}", ""},
      {"without changed", R"({"answer":"Declined","at_ms":5,"sequence":1,"stands":true})", "missing field `changed`"},
      {"without stands", R"({"answer":"Declined","at_ms":5,"sequence":1,"changed":[]})", "missing field `stands`"},
      {"answer twice", "{" + kept + R"(,"answer":"Accepted"})", "duplicate field `answer`", false},
      {"at as a string", R"({"answer":"Declined","at_ms":"5","sequence":1,"stands":true,"changed":[]})", "*"},
      {"six values", R"(["Tentative",5,1,null,false,["place"]])", ""},
      {"five values", R"(["Tentative",5,1,null,false])", "invalid length 5"},
      {"other status", R"({"answer":{"Other":"X-NEW"},"at_ms":5,"sequence":1,"stands":true,"changed":[]})", ""},
  });
  expect_refusals<InvitationFacts>({
      {"invitation alone", R"({"invitation":)" + inv + "}", ""},
      {"without invitation", R"({"answer":null})", "missing field `invitation`"},
      {"four values", "[" + inv + ",null,null,null]", ""},
      {"three values", "[" + inv + ",null,null]", "invalid length 3"},
      {"answer that fails", R"({"invitation":)" + inv + R"(,"answer":{"answer":"Accepted"}})", "*"},
  });
  auto alone = cj::from_text<InvitationFacts>(R"({"invitation":)" + inv + "}");
  ASSERT_TRUE(alone) << alone.error().text();
  EXPECT_FALSE(alone->local_start || alone->local_end || alone->answer);
  auto held = cj::from_text<KeptAnswer>("{" + kept + "}");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->held);
  auto changed = cj::from_text<KeptAnswer>(R"(["Tentative",5,1,null,false,["time","place"]])");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->changed.size(), 2u);
  EXPECT_EQ(std::string_view(changed->changed[0]), "time");
  EXPECT_EQ(std::string_view(changed->changed[1]), "place");
  // Interned: the same lasting text as every other "time".
  EXPECT_EQ(changed->changed[0].data(), keep("time").data());
}

TEST(ReaderRecords, CountsThatDoNotFitAreRefused) {
  expect_refusals<mail::PersonHit>({
      {"largest", R"({"name":"A","address":"a@x","written_to":true,"last_seen_ms":0,"written_recently":4294967295})", ""},
      {"one more", R"({"name":"A","address":"a@x","written_to":true,"last_seen_ms":0,"written_recently":4294967296})",
       "expected u32"},
      {"negative", R"({"name":"A","address":"a@x","written_to":true,"last_seen_ms":0,"written_recently":-1})", "*"},
      {"with a fraction", R"({"name":"A","address":"a@x","written_to":true,"last_seen_ms":0,"written_recently":1.0})",
       "floating point"},
      {"with an exponent", R"({"name":"A","address":"a@x","written_to":true,"last_seen_ms":1e3,"written_recently":1})",
       "floating point"},
  });
  const std::string header = R"({"images_allowed":false,"starred":false,"unread":false,"parts":[],"mailboxes":[],)"
                             R"("id":"m","date":0,"from":{"name":""},"to":[],"cc":[],"preview":"","attachments":[],)"
                             R"("fetchable":false,"clipped":false,"size_estimate":)";
  expect_refusals<mail::Header>({
      {"largest estimate", header + "4294967295}", ""},
      {"estimate one more", header + "4294967296}", "expected u32"},
      {"negative estimate", header + "-1}", "*"},
  });
}

}  // namespace reader_records_test
}  // namespace orvel_api::reader
