// Forms of the records that answers carry that differ from the plain record
// rule: left-out members, defaults, flattened and custom forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/accounts_setup.hpp"
#include "orvel_api/drafts.hpp"
#include "orvel_api/list_outcome.hpp"
#include "orvel_api/list_page.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_api/mail_header.hpp"
#include "orvel_api/mesh.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvel_api/provider.hpp"
#include "orvel_api/rules.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api {
namespace {

namespace cj = orvel_core::json;

template <class T>
std::string text_error(std::string_view in) {
  auto r = cj::from_text<T>(in);
  return r ? std::string("(read)") : r.error().text();
}

template <class T>
std::string value_error(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return "(not JSON) " + v.error().text();
  auto r = cj::from_value<T>(*v);
  return r ? std::string("(read)") : r.error().text();
}

TEST(Payloads, SplitCountWritesItsFlagsOnlyWhenTrue) {
  EXPECT_EQ(cj::to_text(list::SplitCount{"important", "Important", 3, 1, false, false}),
            R"({"id":"important","name":"Important","total":3,"unread":1})");
  EXPECT_EQ(cj::to_text(list::SplitCount{"s", "S", 1000, 7, false, true}),
            R"({"id":"s","name":"S","total":1000,"unread":7,"unread_more":true})");
  auto r = cj::from_text<list::SplitCount>(R"(["s","S",1000,7,true])");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->more);
  EXPECT_FALSE(r->unread_more);
  EXPECT_EQ(text_error<list::SplitCount>(R"(["s","S",1])"),
            "invalid length 3, expected struct SplitCount with 6 elements at line 1 column 11");
  EXPECT_EQ(text_error<list::SplitCount>(R"(["s","S",1,2,true,false,true])"),
            "trailing characters at line 1 column 25");
  EXPECT_EQ(text_error<list::SplitCount>(R"({"id":"s","name":"S","total":1,"unread":2,"more":null})"),
            "invalid type: null, expected a boolean at line 1 column 53");
}

TEST(Payloads, SummaryMayLeaveItsWarningsOffTheArray) {
  const std::string card = R"(["a","c","s",1,"People",false,true,false,false,false,1,"Ann","p",null,1,false,"",null])";
  const std::string head = R"([{"account":"a","id":"c"},)" + card + R"(,"Ann",[],"Ann",["INBOX"],true)";
  struct Case {
    std::string in;
    std::string error;
  };
  std::vector<Case> cases = {
      {head + "]", ""},
      {head + ",null]", ""},
      {head + ",null,null]", ""},
      {R"([{"account":"a","id":"c"},)" + card + R"(,"Ann",[],"Ann",["INBOX"]])",
       "invalid length 6, expected struct Summary with 9 elements"},
      {head + ",null,null,null]", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string e = text_error<list::Summary>(c.in);
    if (c.error.empty()) {
      EXPECT_EQ(e, "(read)");
    } else {
      EXPECT_EQ(e.substr(0, c.error.size()), c.error);
    }
  }
  EXPECT_EQ(value_error<list::Summary>(head + ",null,null,null]"),
            "invalid length 10, expected fewer elements in array");
}

TEST(Payloads, MessageHitCarriesItsHeadersFlattened) {
  list::MessageHit h;
  h.message_id = "m1";
  h.conversation_id = "c1";
  h.account = "a1";
  h.from = mail::Person{"Ann", std::nullopt};
  h.headers.reply_to = {"r@example.com"};
  h.headers.delivered_to = std::vector<std::string>{};
  const std::string t = cj::to_text(h);
  EXPECT_EQ(t,
            R"({"message_id":"m1","conversation_id":"c1","account":"a1","from":{"name":"Ann","address":null},)"
            R"("to":[],"cc":[],"date_ms":0,"subject":"","snippet":"","unread":false,"message_id_header":null,)"
            R"("reply_to":["r@example.com"],"list_unsubscribe":null,"delivered_to":[]})");
  auto back = cj::from_text<list::MessageHit>(t);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, h);
  auto tree = cj::from_value<list::MessageHit>(cj::to_value(h));
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(*tree, h);
  EXPECT_EQ(cj::debug_text(h).substr(cj::debug_text(h).size() - 50), R"(list_unsubscribe: None, delivered_to: Some([]) } })");

  const std::string own =
      R"("message_id":"m1","conversation_id":"c1","account":"a1","from":{"name":"Ann"},"to":[],"cc":[],)"
      R"("date_ms":0,"subject":"","snippet":"","unread":false)";
  EXPECT_EQ(text_error<list::MessageHit>("{" + own + "}"), "missing field `reply_to` at line 1 column 148");
  EXPECT_EQ(text_error<list::MessageHit>("{" + own + R"(,"reply_to":[],"reply_to":[]})"),
            "duplicate field `reply_to` at line 1 column 172");
  EXPECT_EQ(text_error<list::MessageHit>("{" + own + R"(,"x":1,"x":2,"reply_to":[]})"), "(read)");
  EXPECT_EQ(text_error<list::MessageHit>(R"(["m1"])"),
            "invalid type: sequence, expected struct MessageHit at line 1 column 0");
  EXPECT_EQ(text_error<list::MessageHit>(R"({"reply_to":[]})"), "missing field `message_id` at line 1 column 15");
}

TEST(Payloads, ProbeStatusesArePairs) {
  provider::ProbeReport r;
  r.requests = 60;
  r.seconds = 3;
  r.statuses.counts = {{429, 3}, {200, 57}};
  EXPECT_EQ(cj::to_text(r),
            R"({"requests":60,"units":0,"seconds":3.0,"statuses":[[200,57],[429,3]],"limited":null})");
  EXPECT_EQ(cj::debug_text(r),
            "ProbeReport { requests: 60, units: 0, seconds: 3.0, statuses: {200: 57, 429: 3}, limited: None }");
  auto back = cj::from_text<provider::ProbeReport>(
      R"({"requests":1,"units":2,"seconds":3,"statuses":[[429,1],[200,5],[429,3]]})");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->statuses.counts, (std::map<uint16_t, uint32_t>{{200, 5}, {429, 3}}));
  EXPECT_EQ(back->seconds, 3.0);
  EXPECT_EQ(value_error<provider::ProbeReport>(R"({"requests":1,"units":2,"seconds":3,"statuses":{"200":5}})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(value_error<provider::ProbeReport>(R"({"requests":1,"units":2,"seconds":3,"statuses":[[70000,1]]})"),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(value_error<provider::ProbeReport>(R"({"requests":1,"units":2,"seconds":3,"statuses":[[200]]})"),
            "invalid length 1, expected a tuple of size 2");
}

TEST(Payloads, DiscoveryLeavesOutItsSmtpSourceWhenNone) {
  provider::Discovery d;
  d.address = "a@b.c";
  d.sign_in = provider::SignIn::Google{};
  EXPECT_EQ(cj::to_text(d),
            R"({"address":"a@b.c","provider":"Unknown","provider_name":null,"provider_id":null,"sign_in":"Google",)"
            R"("imap":[],"smtp":[],"source":"Guess","complete":false,"reason":null})");
  d.smtp_source = provider::DiscoverySource::Mx;
  EXPECT_NE(cj::to_text(d).find(R"("source":"Guess","smtp_source":"Mx","complete")"), std::string::npos);
  // An enumeration from text is a string or an object.
  EXPECT_EQ(text_error<provider::Discovery>(R"(["a",1])"), "expected value at line 1 column 6");
  const std::string ten = R"(["a","Google",null,null,"Google",[],[],"Guess",null,true])";
  EXPECT_EQ(text_error<provider::Discovery>(ten), "(read)");
  EXPECT_EQ(cj::debug_text(provider::SignIn(provider::SignIn::Password{provider::AppPassword{"AT&T", "", false}})),
            R"(Password { app_password: Some(AppPassword { provider: "AT&T", page: "", needs_two_factor: false }) })");
  EXPECT_EQ(cj::debug_text(provider::UsernameForm(provider::UsernameForm::Literal{"x\"y"})), R"(Literal("x\"y"))");
  EXPECT_EQ(cj::to_text(provider::ClientProblem(provider::ClientProblem::WrongType{"web"})),
            R"({"WrongType":{"found":"web"}})");
  EXPECT_EQ(cj::debug_text(provider::ClientProblem(provider::ClientProblem::WrongType{"web"})),
            R"(WrongType { found: "web" })");
}

TEST(Payloads, RecordsThatMayStopEarlyInTheArrayForm) {
  EXPECT_EQ(text_error<mail::IdentityFact>(R"(["a"])"),
            "invalid length 2, expected struct IdentityFact with 5 elements at line 1 column 5");
  EXPECT_EQ(text_error<mail::IdentityFact>(R"(["a",null,null])"),
            "invalid length 3, expected struct IdentityFact with 5 elements at line 1 column 15");
  EXPECT_EQ(text_error<mail::IdentityFact>(R"([])"),
            "invalid length 0, expected struct IdentityFact with 5 elements at line 1 column 2");
  EXPECT_EQ(text_error<mail::Header>(R"([])"),
            "invalid length 1, expected struct Header with 23 elements at line 1 column 2");
  EXPECT_EQ(text_error<list::ServerSearch>(R"([true,[]])"),
            "invalid length 3, expected struct ServerSearch with 6 elements at line 1 column 9");
  EXPECT_EQ(text_error<list::SearchPage>(R"([1,0,[],0,false])"),
            "invalid length 6, expected struct SearchPage with 11 elements at line 1 column 16");
  EXPECT_EQ(text_error<accounts::Trouble>(R"(["Offline",1,2,null])"), "(read)");
  EXPECT_EQ(text_error<accounts::Trouble>(R"(["Offline",1,2])"),
            "invalid length 3, expected struct Trouble with 5 elements at line 1 column 15");
  EXPECT_EQ(text_error<accounts::Inventory>(R"([null,5,null,null])"), "(read)");
  EXPECT_EQ(text_error<rules::RuleRun>(
                R"([1,"r",{"account":"a","id":"c"},"s","f",2,[{"do":"star"}],false,true])"),
            "(read)");
  EXPECT_EQ(text_error<orvel_mail::DraftAttachment>(R"(["i","n","m",1,"b","",2,"Ready"])"), "(read)");
  EXPECT_EQ(text_error<orvel_mail::DraftAttachment>(R"({"id":"i","name":"n","mime":"m","size":1,"blob":"",)"
                                                    R"("taken_ms":2,"state":"Ready"})"),
            "(read)");
}

TEST(Payloads, DraftRecordForms) {
  orvel_mail::Draft d;
  d.id = "d";
  d.account = "a";
  d.revision = 1;
  d.action = orvel_mail::DraftAction::DeliveryDiagnostic{};
  d.server = orvel_mail::DraftServer::Pending{};
  d.other_version = "v";
  // The stored form has neither server state nor other version.
  const std::string stored = cj::to_text(d);
  EXPECT_EQ(stored,
            R"({"action":"DeliveryDiagnostic","quote":"","from":null,"id":"d","account":"a","revision":1,"mode":"New",)"
            R"("fields":{"to":[],"cc":[],"bcc":[],"subject":"","body":""},"thread":null,"parent_id":null,"refs":[],)"
            R"("attachments":[]})");
  auto back = cj::from_text<orvel_mail::Draft>(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->server, orvel_mail::DraftServer(orvel_mail::DraftServer::Local{}));
  EXPECT_FALSE(back->other_version);
  d.action.reset();
  EXPECT_EQ(cj::to_text(d).substr(0, 9), R"({"quote":)");
  EXPECT_EQ(text_error<orvel_mail::Draft>(
                R"([null,"","f","d","a",1,"New",[[],[],[],"",""],null,null])"),
            "invalid length 10, expected struct Draft with 12 elements at line 1 column 56");
  // Buffered content also takes "Ready" with an empty object.
  auto att = cj::from_value<orvel_mail::AttachState>(*cj::parse(R"({"Ready":{}})"));
  ASSERT_TRUE(att);
  EXPECT_EQ(*att, orvel_mail::AttachState(orvel_mail::AttachState::Ready{}));
  EXPECT_EQ(text_error<orvel_mail::AttachState>(R"({"Ready":{}})"),
            "invalid type: map, expected unit at line 1 column 9");
  EXPECT_EQ(text_error<orvel_mail::AttachState>(R"("Fetching")"),
            "invalid type: unit variant, expected struct variant at line 1 column 10");
  EXPECT_EQ(text_error<orvel_mail::AttachState>(R"({"Failed":[]})"),
            "invalid length 0, expected struct variant AttachState::Failed with 1 element at line 1 column 12");
  EXPECT_EQ(cj::debug_text(d).substr(0, 62), "Draft { action: None, server: Pending, other_version: Some(\"v\"");
}

TEST(Payloads, RuleConditionsAreTaggedAdjacently) {
  EXPECT_EQ(cj::to_text(rules::Condition(rules::Condition::Subject{"invoice"})),
            R"({"is":"subject","value":"invoice"})");
  EXPECT_EQ(cj::to_text(rules::Condition(rules::Condition::Kind{rules::MailKind::Newsletter})),
            R"({"is":"kind","value":"newsletter"})");
  EXPECT_EQ(cj::to_text(rules::Action(rules::Action::Done{})), R"({"do":"done"})");
  for (std::string_view in : {R"({"value":"x","is":"from"})", R"(["from","x"])", R"({"is":{"from":null},"value":"x"})"}) {
    SCOPED_TRACE(in);
    auto r = cj::from_text<rules::Condition>(in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, rules::Condition(rules::Condition::From{"x"}));
  }
  EXPECT_EQ(text_error<rules::Action>(R"(["star",null])"), "(read)");
  EXPECT_EQ(text_error<rules::Action>(R"(["star"])"),
            "invalid length 1, expected adjacently tagged enum Action at line 1 column 8");
  EXPECT_EQ(text_error<rules::Action>(R"({"do":"label"})"), "missing field `value` at line 1 column 14");
}

TEST(Payloads, MeshViewNamesItsOwnServerSelf) {
  mesh::MeshView m;
  m.mesh = "m";
  m.this_ = "s1";
  EXPECT_EQ(cj::to_text(m), R"({"mesh":"m","revision":0,"self":"s1","servers":[],"accounts":[],"devices":[]})");
  m.removed_by = "Laptop";
  EXPECT_EQ(cj::render(cj::to_value(m)),
            R"({"accounts":[],"devices":[],"mesh":"m","removed_by":"Laptop","revision":0,"self":"s1","servers":[]})");
  EXPECT_EQ(cj::debug_text(m), R"(MeshView { mesh: "m", revision: 0, this: "s1", servers: [], accounts: [], )"
                               R"(devices: [], removed_by: Some("Laptop") })");
  mesh::ServerView s;
  s.state = mesh::ServerState::Here;
  s.addresses.push_back(mesh::Address{mesh::Via::Loopback, "ws://127.0.0.1:1", mesh::Trust::Local});
  EXPECT_NE(cj::to_text(s).find(R"("state":"here","seen_ms":null,"addresses":[{"via":"loopback")"), std::string::npos);
  EXPECT_NE(cj::debug_text(s).find("state: Here"), std::string::npos);
  EXPECT_EQ(text_error<mesh::ServerState>(R"("Here")"),
            "unknown variant `Here`, expected one of `here`, `connected`, `unreachable`, `removed` at line 1 column 6");
}

TEST(Payloads, TestedImapIsOneUuid) {
  struct Case {
    std::string in;
    bool ok;
  };
  std::vector<Case> cases = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", false},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
      {"67e55044-10b1-426f-9247_bb680e5fe0c8", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto id = accounts::TestedImap::parse(c.in);
    ASSERT_EQ(id.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(id->text(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
  }
}

TEST(Payloads, ReaderMessageHeadersMayBeAbsentButNotNull) {
  const std::string header =
      R"({"images_allowed":false,"starred":false,"unread":false,"parts":[],"mailboxes":[],"id":"m","date":0,)"
      R"("from":{"name":""},"to":[],"cc":[],"preview":"","attachments":[],"fetchable":false,"clipped":false})";
  const std::string base = R"({"from_raw":"A","text":"Here","from_me":false,"header":)" + header +
                           R"(,"content":"Loaded","markup":[])";
  auto r = cj::from_text<reader::ReaderMessage>(base + "}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->headers, reader::MessageHeaders{});
  EXPECT_EQ(text_error<reader::ReaderMessage>(base + R"(,"headers":null})").substr(0, 48),
            "invalid type: null, expected struct MessageHeade");
  EXPECT_EQ(cj::to_text(reader::ContentState(reader::ContentState::Failed{fault::Fault::Offline{}})),
            R"({"Failed":"Offline"})");
  EXPECT_EQ(cj::debug_text(reader::ContentState(reader::ContentState::Failed{fault::Fault::Offline{}})),
            "Failed(Offline)");
}

}  // namespace
}  // namespace orvel_api
