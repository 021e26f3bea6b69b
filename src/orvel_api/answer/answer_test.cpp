#include "orvel_api/answer/answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_api::answer {
namespace {

namespace cj = orvel_core::json;

std::string text(const Answer& a) {
  auto t = to_text(a);
  return t ? *t : "(unwritable) " + std::string(t.error().text);
}

std::string tree_text(const Answer& a) {
  auto v = to_value(a);
  return v ? cj::render(*v) : "(unwritable) " + std::string(v.error().text);
}

std::string text_error(std::string_view in) {
  auto r = answer_from_text(in);
  return r ? std::string("(read)") : r.error().text();
}

std::string value_error(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return "(not JSON) " + v.error().text();
  auto r = answer_from_value(*v);
  return r ? std::string("(read)") : r.error().text();
}

list::Summary summary(std::string id) {
  list::Summary s;
  s.key = list::Key("a1", id);
  s.facts.account = "a1";
  s.facts.id = id;
  s.facts.subject = "Hello";
  s.participants = "Ann";
  s.people.push_back(list::Participant{"Ann", "ann@example.com", false, true});
  s.lead = "Ann";
  s.mailboxes = {"INBOX"};
  return s;
}

reader::ReaderPage page() {
  reader::ReaderPage p;
  p.key = list::Key("a1", "c1");
  p.title = "Hello";
  p.revision = 4;
  p.total = 1;
  reader::ReaderMessage m;
  m.from_raw = "Ann";
  m.header.id = "m1";
  m.header.from = mail::Person{"Ann", "ann@example.com"};
  m.content = reader::ContentState::Failed{fault::Fault::Offline{}};
  p.messages.push_back(m);
  return p;
}

orvel_mail::Draft draft() {
  orvel_mail::Draft d;
  d.id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  d.account = "a1";
  d.revision = 2;
  d.mode = orvel_mail::Mode::Reply;
  d.fields.to = {"ann@example.com"};
  d.fields.subject = "Re: Hello";
  d.fields.body = "Thanks";
  d.thread = "c1";
  d.server = orvel_mail::DraftServer::Saved{2, 900};
  return d;
}

// Every variant survives text and tree, in both directions.
std::vector<Answer> samples() {
  std::vector<Answer> out;
  out.push_back(Answer::SplitCounts{{list::SplitCount{"important", "Important", 3, 1, false, false}}});
  out.push_back(Answer::SplitPage{{summary("c1")}, {}, 1, false, std::nullopt});
  out.push_back(Answer::Bulk{7, 2});
  out.push_back(Answer::MailBatch{{MailBatchOutcome::Done{5}, MailBatchOutcome::Failed{fault::Fault::Busy{}}}});
  provider::Discovery d;
  d.address = "ann@example.com";
  d.provider = provider::ProviderKind::Imap;
  d.sign_in = provider::SignIn::Password{provider::AppPassword{"AT&T", "", false}};
  d.imap.push_back(provider::ServerSetting{"imap.example.com", 993, provider::Security::Implicit,
                                           provider::UsernameForm::Literal{"ann"}});
  d.source = provider::DiscoverySource::Srv;
  d.complete = true;
  out.push_back(Answer::Discovered{d});
  out.push_back(Answer::ProviderFacts{{{"k", "v"}}});
  out.push_back(Answer::Count{3});
  out.push_back(Answer::MonthCounts{{{2024, 5, 17}}});
  out.push_back(Answer::Files{{path::Path("/tmp/a.eml")}});
  out.push_back(Answer::Attached{orvel_mail::DraftAttachment{"id1", "a.pdf", "application/pdf", 3, "b1", "ff", 1,
                                                             orvel_mail::AttachState::Ready{}, std::nullopt},
                                 drafts::Enveloped{draft()}});
  out.push_back(Answer::Draft{drafts::Enveloped{draft()}});
  out.push_back(Answer::Prepared{*accounts::TestedImap::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")});
  out.push_back(Answer::Reader{page()});
  out.push_back(Answer::Opened{page(), std::nullopt});
  out.push_back(Answer::NoChange{});
  out.push_back(Answer::Probed{{{"b", 1}, {"A", 2}}, 1, 2, 3});
  out.push_back(Answer::Body{bytes::Bytes{}});
  out.push_back(Answer::Body{bytes::Bytes{0, 1, 250}});
  out.push_back(Answer::Body{std::nullopt});
  out.push_back(Answer::Changes{std::nullopt});
  out.push_back(Answer::ReaderWithBodies{page(), {{"m1", std::nullopt}, {"m2", mail::HtmlBody{"<p>", {}, true}}}});
  Delta delta;
  delta.added = 2;
  out.push_back(Answer::Synced{delta});
  rules::Reading r;
  r.when.push_back(rules::Condition::Kind{rules::MailKind::Newsletter});
  r.then.push_back(rules::Action::Done{});
  out.push_back(Answer::RuleReading{r});
  out.push_back(Answer::Know{know::KnowAnswer::Interpreted{"q", std::nullopt, false}});
  out.push_back(Answer::Screened{true, {}});
  return out;
}

TEST(Answer, HasEveryVariantInOrder) {
  Answer a;
  EXPECT_EQ(a.v.index(), 0u);
  EXPECT_EQ(text_error(R"("Nope")").substr(0, 64),
            "unknown variant `Nope`, expected one of `SplitCounts`, `SplitMem");
  const std::string e = text_error(R"("Nope")");
  EXPECT_NE(e.find("`SenderGroups`, `Screened` at line 1 column 6"), std::string::npos) << e;
  EXPECT_NE(e.find("`Action`, `NoChange`, `Connected`, `ConnectedReadOnly`, `SignedInAs`"), std::string::npos)
      << e;
}

TEST(Answer, WritesTheTextForms) {
  struct Case {
    std::string name;
    Answer answer;
    std::string text;
  };
  std::vector<Case> cases = {
      {"unit", Answer::NoChange{}, R"("NoChange")"},
      {"newtype", Answer::Count{3}, R"({"Count":3})"},
      {"named fields", Answer::Bulk{7, 2}, R"({"Bulk":{"op":7,"conversations":2}})"},
      {"optional field as null", Answer::SplitPage{{}, {}, 0, false, std::nullopt},
       R"({"SplitPage":{"rows":[],"members":[],"total":0,"more":false,"next":null}})"},
      {"triple", Answer::MonthCounts{{{2024, 5, 17}}}, R"({"MonthCounts":[[2024,5,17]]})"},
      {"pairs", Answer::SentCounts{{{"ann@example.com", 4}}}, R"({"SentCounts":[["ann@example.com",4]]})"},
      {"map in byte order", Answer::Probed{{{"b", 1}, {"a", 3}, {"A", 2}}, 1, 2, 3},
       R"({"Probed":{"boxes":{"A":2,"a":3,"b":1},"members":1,"unread":2,"starred":3}})"},
      {"empty bytes", Answer::Body{bytes::Bytes{}}, R"({"Body":""})"},
      {"no bytes", Answer::Body{std::nullopt}, R"({"Body":null})"},
      {"bytes", Answer::Body{bytes::Bytes{0, 1}}, R"({"Body":"AAE="})"},
      {"no undo", Answer::Opened{reader::ReaderPage{}, std::nullopt},
       R"({"Opened":{"reader":{"earlier":null,"failure":null,"failed":0,"ready":0,"start":null,"focus":null,)"
       R"("key":{"account":"","id":""},"title":"","revision":0,"total":0,"messages":[],"next":null},"undo":null}})"},
      {"uuid", Answer::Prepared{*accounts::TestedImap::parse("67E55044-10B1-426F-9247-BB680E5FE0C8")},
       R"({"Prepared":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"no feed", Answer::Changes{std::nullopt}, R"({"Changes":null})"},
      {"body pairs", Answer::ReaderWithBodies{reader::ReaderPage{}, {{"m1", std::nullopt}}},
       R"({"ReaderWithBodies":{"page":{"earlier":null,"failure":null,"failed":0,"ready":0,"start":null,)"
       R"("focus":null,"key":{"account":"","id":""},"title":"","revision":0,"total":0,"messages":[],"next":null},)"
       R"("bodies":[["m1",null]]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.answer), c.text);
  }
}

TEST(Answer, TreeFormListsMembersByName) {
  EXPECT_EQ(tree_text(Answer::Bulk{7, 2}), R"({"Bulk":{"conversations":2,"op":7}})");
  EXPECT_EQ(text(Answer::Bulk{7, 2}), R"({"Bulk":{"op":7,"conversations":2}})");
  auto back = answer_from_value(*to_value(Answer::Bulk{7, 2}));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, Answer(Answer::Bulk{7, 2}));
}

TEST(Answer, EveryFormReadsBack) {
  for (const Answer& a : samples()) {
    SCOPED_TRACE(debug_text(a));
    auto t = to_text(a);
    ASSERT_TRUE(t);
    auto from_text = answer_from_text(*t);
    ASSERT_TRUE(from_text) << from_text.error().text() << " in " << *t;
    EXPECT_EQ(*from_text, a);
    auto from_bytes = answer_from_bytes(*t);
    ASSERT_TRUE(from_bytes) << from_bytes.error().text();
    EXPECT_EQ(*from_bytes, a);
    auto v = to_value(a);
    ASSERT_TRUE(v);
    auto from_value = answer_from_value(*v);
    ASSERT_TRUE(from_value) << from_value.error().text() << " in " << cj::render(*v);
    EXPECT_EQ(*from_value, a);
    // The tree rendered as text reads back too.
    auto rendered = answer_from_text(cj::render(*v));
    ASSERT_TRUE(rendered) << rendered.error().text();
    EXPECT_EQ(*rendered, a);
  }
}

TEST(Answer, ReadsWhatTheRulesAccept) {
  struct Case {
    std::string name;
    std::string in;
    Answer want;
  };
  std::vector<Case> cases = {
      {"unit as string", R"("NoChange")", Answer::NoChange{}},
      {"unit as object with null", R"({"NoChange":null})", Answer::NoChange{}},
      {"escaped name", R"("No\u0043hange")", Answer::NoChange{}},
      {"extra member skipped", R"({"SplitPage":{"rows":[],"members":[],"total":2,"more":true,"x":[1,{"y":2}]}})",
       Answer::SplitPage{{}, {}, 2, true, std::nullopt}},
      {"members in any order", R"({"Bulk":{"conversations":2,"op":-7}})", Answer::Bulk{-7, 2}},
      {"named fields as an array", R"({"Bulk":[7,2]})", Answer::Bulk{7, 2}},
      {"absent undo", R"({"Opened":{"reader":{"failed":0,"ready":0,"key":{"account":"a","id":"c"},"title":"t",)"
                      R"("revision":1,"total":0,"messages":[]}}})",
       Answer::Opened{[] {
                        reader::ReaderPage p;
                        p.key = list::Key("a", "c");
                        p.title = "t";
                        p.revision = 1;
                        return p;
                      }(),
                      std::nullopt}},
      {"empty body", R"({"Body":""})", Answer::Body{bytes::Bytes{}}},
      {"null body", R"({"Body":null})", Answer::Body{std::nullopt}},
      {"month", R"({"MonthCounts":[[2024,5,17],[-1,12,0]]})", Answer::MonthCounts{{{2024, 5, 17}, {-1, 12, 0}}}},
      {"largest count", R"({"Count":18446744073709551615})", Answer::Count{18446744073709551615u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = answer_from_text(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    if (c.name == "named fields as an array") continue;
    auto v = cj::parse(c.in);
    ASSERT_TRUE(v);
    auto r = answer_from_value(*v);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Answer, RefusesWhatTheRulesRefuse) {
  struct Case {
    std::string in;
    std::string from_text;
    std::string from_value;
  };
  std::vector<Case> cases = {
      {R"({"NoChange":3})", "invalid type: integer `3`, expected unit at line 1 column 13",
       "invalid type: integer `3`, expected unit"},
      {R"("Count")", "invalid type: unit variant, expected newtype variant at line 1 column 7",
       "invalid type: unit variant, expected newtype variant"},
      {R"("Bulk")", "invalid type: unit variant, expected struct variant at line 1 column 6",
       "invalid type: unit variant, expected struct variant"},
      {R"({"Count":3,"Action":4})", "expected value at line 1 column 10",
       "invalid value: map, expected map with a single key"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"(3)", "expected value at line 1 column 1", "invalid type: integer `3`, expected string or map"},
      {R"({"count":3})", "", ""},
      {R"({"Opened":{"undo":null}})", "missing field `reader` at line 1 column 23", "missing field `reader`"},
      {R"({"SplitPage":{"rows":[],"members":[],"total":0,"more":true,"more":false}})",
       "duplicate field `more` at line 1 column 65", "(read)"},
      {R"({"MailBatchPreview":[1]})",
       "invalid length 1, expected struct variant Answer::MailBatchPreview with 2 elements at line 1 column 23",
       "invalid type: sequence, expected struct variant"},
      {R"({"Body":"AAE"})", "not base64 at line 1 column 13", "not base64"},
      {R"({"Body":[0,1]})", "invalid type: sequence, expected a string at line 1 column 8",
       "invalid type: sequence, expected a string"},
      {R"({"Count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11",
       "invalid value: integer `-1`, expected u64"},
      {R"({"Count":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 12",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"MonthCounts":[[2024,256,1]]})", "invalid value: integer `256`, expected u8 at line 1 column 25",
       "invalid value: integer `256`, expected u8"},
      {R"({"MonthCounts":[[2147483648,1,1]]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 27",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"Prepared":"not-a-uuid"})",
       "invalid value: string \"not-a-uuid\", expected UUID at line 1 column 24",
       "invalid value: string \"not-a-uuid\", expected UUID"},
      {R"({"Draft":[]})", "invalid type: sequence, expected struct Read at line 1 column 9",
       "invalid type: sequence, expected struct Read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = text_error(c.in);
    if (c.from_text.empty()) {
      EXPECT_NE(t.find("unknown variant `count`"), std::string::npos) << t;
      continue;
    }
    EXPECT_EQ(t, c.from_text);
    EXPECT_EQ(value_error(c.in), c.from_value);
  }
}

template <class T>
constexpr bool plain_text_writes = requires(std::string& out, const T& v) {
  orvel_core::json::to_text(v);
  orvel_core::json::append_text(out, v);
};

TEST(Answer, PathsThatAreNotTextCannotBeWritten) {
  Answer bad = Answer::Files{{path::Path("/tmp/ok"), path::Path(std::string("/tmp/\xff\xfe"))}};
  auto t = to_text(bad);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "path contains invalid UTF-8 characters");
  auto v = to_value(bad);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "path contains invalid UTF-8 characters");
  // Nothing of it is left in the output, and the next write is not affected.
  std::string out = "x";
  EXPECT_FALSE(append_text(out, bad));
  EXPECT_EQ(out, "x");
  EXPECT_EQ(text(Answer::Files{{path::Path("/tmp/é")}}), R"({"Files":["/tmp/é"]})");
  // A saved attachment's path is held to the same rule.
  reader::AttachmentFile f;
  f.path = path::Path(std::string("\xc3("));
  EXPECT_FALSE(to_text(Answer::Attachment{f}));
  // The record layer's plain writers, which cannot report the failure, are
  // not available for an answer.
  static_assert(!plain_text_writes<Answer>);
  static_assert(plain_text_writes<Suggested>);
}

TEST(Answer, DebugText) {
  struct Case {
    Answer answer;
    std::string debug;
  };
  std::vector<Case> cases = {
      {Answer::NoChange{}, "NoChange"},
      {Answer::Count{3}, "Count(3)"},
      {Answer::Bulk{7, 2}, "Bulk { op: 7, conversations: 2 }"},
      {Answer::Opened{reader::ReaderPage{}, 5},
       R"(Opened { reader: ReaderPage { earlier: None, failure: None, failed: 0, ready: 0, start: None, )"
       R"(focus: None, key: Key { account: "", id: "" }, title: "", revision: 0, total: 0, messages: [], )"
       R"(next: None }, undo: Some(5) })"},
      {Answer::Body{bytes::Bytes{0, 1}}, "Body(Some([0, 1]))"},
      {Answer::Probed{{{"b", 1}, {"a", 2}}, 1, 2, 3},
       R"(Probed { boxes: {"a": 2, "b": 1}, members: 1, unread: 2, starred: 3 })"},
      {Answer::MonthCounts{{{2024, 5, 17}}}, "MonthCounts([(2024, 5, 17)])"},
      {Answer::Files{{path::Path("/tmp/a\"b")}}, R"(Files(["/tmp/a\"b"]))"},
      {Answer::GoogleClientExists{"Work"}, R"(GoogleClientExists { name: "Work" })"},
      {Answer::Prepared{*accounts::TestedImap::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")},
       "Prepared(TestedImap(67e55044-10b1-426f-9247-bb680e5fe0c8))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(debug_text(c.answer), c.debug);
  }
  // The draft shows as a draft, with its server state, not as the envelope.
  std::string d = debug_text(Answer::Draft{drafts::Enveloped{draft()}});
  EXPECT_EQ(d.substr(0, 78), "Draft(Draft { action: None, server: Saved { revision: 2, at_ms: 900 }, other_v");
}

TEST(Answer, DraftTravelsInItsEnvelope) {
  const std::string t = text(Answer::Draft{drafts::Enveloped{draft()}});
  EXPECT_EQ(t,
            R"({"Draft":{"server":{"Saved":{"revision":2,"at_ms":900}},"other_version":null,"quote":"",)"
            R"("from":null,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","account":"a1","revision":2,"mode":"Reply",)"
            R"("fields":{"to":["ann@example.com"],"cc":[],"bcc":[],"subject":"Re: Hello","body":"Thanks"},)"
            R"("thread":"c1","parent_id":null,"refs":[],"attachments":[]}})");
  // Without its server state the draft reads as Local.
  auto r = answer_from_text(
      R"({"Draft":{"id":"d","account":"a","revision":1,"mode":"New","fields":{"to":[],"cc":[],"bcc":[],)"
      R"("subject":"","body":""},"refs":[],"other_version":"v2"}})");
  ASSERT_TRUE(r) << r.error().text();
  const auto& got = std::get<Answer::Draft>(r->v).value.draft;
  EXPECT_EQ(got.server, orvel_mail::DraftServer(orvel_mail::DraftServer::Local{}));
  EXPECT_EQ(got.other_version, std::optional<std::string>("v2"));
  EXPECT_TRUE(got.attachments.empty());
  EXPECT_EQ(text_error(R"({"Draft":{"server":"Local","server":"Saving"}})"),
            "duplicate field `server` at line 1 column 35");
  EXPECT_EQ(text_error(R"({"Draft":{"id":"d","id":"e"}})"), "duplicate field `id` at line 1 column 23");
  EXPECT_EQ(text_error(R"({"Draft":{"id":"d"}})"), "missing field `account` at line 1 column 19");
}

TEST(Event, TellsRepliesAndTheStopApart) {
  Event reply = Event::Reply{7, Answer(Answer::Count{1})};
  Event failed = Event::Reply{8, orvel_core::Err(fault::Fault(fault::Fault::Busy{}))};
  Event stopped = Event::Stopped{};
  EXPECT_TRUE(reply.is_reply());
  EXPECT_TRUE(failed.is_reply());
  EXPECT_FALSE(std::get<Event::Reply>(failed.v).result);
  EXPECT_FALSE(stopped.is_reply());
  EXPECT_TRUE(stopped.is_stopped());
  EXPECT_FALSE(Event(Event::Missed{3}).is_stopped());
}

}  // namespace
}  // namespace orvel_api::answer
