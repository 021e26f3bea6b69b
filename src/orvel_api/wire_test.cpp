#include "orvel_api/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_api::wire {
namespace {

using SM = ServerMessage;
using command::Command;

std::string text(const ServerMessage& m) {
  auto t = to_text(m);
  return t ? *t : "(failed) " + std::string(t.error().text);
}

TEST(Wire, WritesEveryFrameCompactWithTypeFirst) {
  answer::Notice::Changed changed{5, {"a1"}, {}, true, false, false, false};
  mail::Repair report;
  report.at_ms = 9;
  report.kind = "indexes";
  struct Case {
    std::string name;
    ServerMessage frame;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello without mesh", SM::Hello{1, "0.1.0", true, 2, std::nullopt, std::nullopt},
       R"({"type":"hello","protocol":1,"version":"0.1.0","local":true,"account_count":2,"server":null,"mesh_revision":null})"},
      {"hello in a mesh", SM::Hello{1, "2.3.4", false, 0, "s1", 17},
       R"({"type":"hello","protocol":1,"version":"2.3.4","local":false,"account_count":0,"server":"s1","mesh_revision":17})"},
      {"ready", SM::Ready{}, R"({"type":"ready"})"},
      {"startup failed", SM::StartupFailed{fault::Fault::Storage{}}, R"({"type":"startup_failed","fault":"Storage"})"},
      {"reply with a fault", SM::Reply{7, Outcome::Err{fault::Fault::Full{}}},
       R"({"type":"reply","id":7,"result":{"err":"Full"}})"},
      {"reply with a fault that carries a value", SM::Reply{8, Outcome::Err{fault::Fault::RateLimited{30}}},
       R"({"type":"reply","id":8,"result":{"err":{"RateLimited":30}}})"},
      {"reply with an answer", SM::Reply{18446744073709551615u, Outcome::Ok{answer::Answer::Count{3}}},
       R"({"type":"reply","id":18446744073709551615,"result":{"ok":{"Count":3}}})"},
      {"reply with a unit answer", SM::Reply{1, Outcome::Ok{answer::Answer::NoChange{}}},
       R"({"type":"reply","id":1,"result":{"ok":"NoChange"}})"},
      {"notice", SM::Notice{changed},
       R"({"type":"notice","notice":{"Changed":{"revision":5,"accounts":["a1"],"threads":[],"directory":true,"list":false,"reader":false,"whole_account":false}}})"},
      {"refresh required", SM::RefreshRequired{3}, R"({"type":"refresh_required","missed":3})"},
      {"authorization", SM::Authorization{{4, "https://p.example/auth?a=1&b=2", accounts::CompletionMode::Paste}},
       R"({"type":"authorization","authorization":{"request":4,"url":"https://p.example/auth?a=1&b=2","mode":"Paste"}})"},
      {"outgoing", SM::Outgoing{{12, "a1", "accepted", "filed", std::nullopt}},
       R"({"type":"outgoing","change":{"id":12,"account":"a1","state":"accepted","filing":"filed","progress":null}})"},
      {"check", SM::Check{{9, std::nullopt, "starting"}},
       R"({"type":"check","progress":{"request":9,"action_id":null,"state":"starting"}})"},
      {"transfer", SM::Transfer{{6, 100, 400, reader::TransferStage::Fetching}},
       R"({"type":"transfer","progress":{"request":6,"received":100,"total":400,"stage":"Fetching"}})"},
      {"sign in", SM::SignIn{{4, accounts::SignInStage::Finishing}},
       R"({"type":"sign_in","progress":{"request":4,"stage":"Finishing"}})"},
      {"draft", SM::Draft{{"d1", "a1", orvel_mail::DraftServer::Conflict{70}, "d1-other"}},
       R"({"type":"draft","change":{"id":"d1","account":"a1","server":{"Conflict":{"remote_at_ms":70}},"other":"d1-other"}})"},
      {"repair running", SM::Repair{profile::RepairProgress::Repairing{}}, R"({"type":"repair","progress":"Repairing"})"},
      {"repair done", SM::Repair{profile::RepairProgress::Repaired{report}},
       R"({"type":"repair","progress":{"Repaired":{"at_ms":9,"kind":"indexes","tables":[],"kept":null,"resync":false,"precious_lost":false}}})"},
      {"mesh", SM::Mesh{mesh::MeshView{"m", 4, "s1", {}, {}, {}, std::nullopt}},
       R"({"type":"mesh","mesh":{"mesh":"m","revision":4,"self":"s1","servers":[],"accounts":[],"devices":[]}})"},
      {"stopped", SM::Stopped{}, R"({"type":"stopped"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.frame), c.want);
    auto shared = shared_text(c.frame);
    ASSERT_TRUE(shared);
    ASSERT_TRUE(*shared);
    EXPECT_EQ(**shared, c.want);
  }
}

TEST(Wire, ReplyCarriesTheEngineResult) {
  orvel_core::Result<answer::Answer, fault::Fault> ok = answer::Answer(answer::Answer::Count{2});
  orvel_core::Result<answer::Answer, fault::Fault> err = orvel_core::Err(fault::Fault(fault::Fault::Closed{}));
  EXPECT_EQ(text(SM::Reply{3, Outcome(std::move(ok))}), R"({"type":"reply","id":3,"result":{"ok":{"Count":2}}})");
  EXPECT_EQ(text(SM::Reply{3, Outcome(std::move(err))}), R"({"type":"reply","id":3,"result":{"err":"Closed"}})");
}

TEST(Wire, FrameWithAnUnwritableAnswerIsNotSent) {
  const SM::Reply bad{5, Outcome::Ok{answer::Answer::Files{{path::Path(std::string("/tmp/a\xff"))}}}};
  auto t = to_text(bad);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "path contains invalid UTF-8 characters");
  EXPECT_FALSE(shared_text(bad));
  // The failure belongs to that frame only.
  EXPECT_EQ(text(SM::Reply{5, Outcome::Ok{answer::Answer::Files{{path::Path("/tmp/a")}}}}),
            R"({"type":"reply","id":5,"result":{"ok":{"Files":["/tmp/a"]}}})");
}

TEST(Wire, HelloAsTheHubFillsIt) {
  EXPECT_EQ(text(hello(std::nullopt, false, 3, std::nullopt, std::nullopt)),
            R"({"type":"hello","protocol":1,"version":"0.1.0","local":false,"account_count":3,"server":null,"mesh_revision":null})");
  EXPECT_EQ(text(hello("1.2.0", true, 0, "s9", 2)),
            R"({"type":"hello","protocol":1,"version":"1.2.0","local":true,"account_count":0,"server":"s9","mesh_revision":2})");
}

TEST(Wire, SocketHandlerRefusesWithItsOwnReply) {
  EXPECT_EQ(refusal(7, fault::Fault::Full{}), R"({"type":"reply","id":7,"result":{"err":"Full"}})");
  EXPECT_EQ(refusal(0, fault::Fault::Invalid{}), R"({"type":"reply","id":0,"result":{"err":"Invalid"}})");
}

TEST(Wire, UnreadableFrameIsAnsweredWhenItsIdReads) {
  struct Case {
    std::string in;
    std::optional<uint64_t> id;  // none: the connection ends
  };
  const std::vector<Case> cases = {
      {R"({"id":1})", 1},
      {R"({"id":7,"command":"NoSuchCommand"})", 7},
      {R"({"command":{"x":[1,{"y":null}]},"at":5,"id":9})", 9},
      {R"({"id":18446744073709551615,"key":[]})", 18446744073709551615u},
      {"[4]", 4},
      {" {\"id\":2}\r\n\t", 2},
      {R"({"command":"Sync"})", std::nullopt},
      {R"({"id":-1})", std::nullopt},
      {R"({"id":18446744073709551616})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":"1"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"id":1,"id":2})", std::nullopt},
      {R"({"id":1} {"id":2})", std::nullopt},
      {"[4,null]", std::nullopt},
      {"[]", std::nullopt},
      {"7", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"id":3,"command":)" + std::string(128, '[') + std::string(128, ']') + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = unreadable_reply(c.in);
    if (!c.id) {
      EXPECT_FALSE(r) << *r;
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"type":"reply","id":)" + std::to_string(*c.id) + R"(,"result":{"err":"Invalid"}})");
  }
  auto missing = frame_id(R"({"command":"Sync"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `id`");
  auto short_array = frame_id("[]");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message, "invalid length 0, expected struct FrameId with 1 element");
}

// Frames come from anywhere: a string or a key that is not UTF-8 makes the
// frame unreadable, answered with Invalid under its id like any other.
TEST(Wire, FrameWithTextThatIsNotUtf8IsRefused) {
  struct Case {
    std::string name;
    std::string in;
    bool answered = true;  // false: not even the id reads, the connection ends
  };
  const std::vector<Case> bad = {
      {"stray byte in the command's text", "{\"id\":7,\"command\":{\"Search\":\"a\xff\"}}"},
      {"continuation byte alone", "{\"id\":7,\"command\":{\"Search\":\"\x80\"}}"},
      {"in the request key", "{\"id\":7,\"key\":\"k\xfe\",\"command\":\"Mesh\"}"},
      {"in at", "{\"id\":7,\"at\":\"\xc3\",\"command\":\"Mesh\"}"},
      {"in an object key", "{\"id\":7,\"\xc3\xa9\xff\":1,\"command\":\"Mesh\"}"},
      {"in a skipped member", "{\"id\":7,\"x\":[\"ok\",{\"y\":\"\xe2\x82\"}],\"command\":\"Mesh\"}"},
      {"in the kind's name", "{\"id\":7,\"command\":\"Mesh\xf0\"}"},
      {"truncated at the end of the string", "{\"id\":7,\"command\":{\"Search\":\"\xe2\x82\"}}"},
      {"overlong slash", "{\"id\":7,\"command\":{\"Search\":\"\xc0\xaf\"}}"},
      {"overlong three bytes", "{\"id\":7,\"command\":{\"Search\":\"\xe0\x80\xaf\"}}"},
      {"surrogate", "{\"id\":7,\"command\":{\"Search\":\"\xed\xa0\x80\"}}"},
      {"beyond U+10FFFF", "{\"id\":7,\"command\":{\"Search\":\"\xf4\x90\x80\x80\"}}"},
      {"array form", "[7,null,\"\xff\",\"Mesh\"]", false},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto m = client_message(c.in);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "invalid unicode code point");
    EXPECT_EQ(m.error().line, 1u);
    auto r = unreadable_reply(c.in);
    if (!c.answered) {
      EXPECT_FALSE(r) << *r;
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"type":"reply","id":7,"result":{"err":"Invalid"}})");
  }

  struct Good {
    std::string name;
    std::string text;  // as it stands between the quotes
    std::string want;
  };
  const std::vector<Good> good = {
      {"two bytes", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three bytes", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four bytes", "\xf0\x9f\x93\xa8", "\xf0\x9f\x93\xa8"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"replacement character", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"escaped surrogate pair", "\\ud83d\\udce8", "\xf0\x9f\x93\xa8"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.name);
    auto m = client_message("{\"id\":7,\"key\":\"k\",\"x\":\"" + c.text + "\",\"command\":{\"Search\":\"" + c.text +
                            "\"}}");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->command, Command(command::Search{c.want}));
  }
}

}  // namespace
}  // namespace orvel_api::wire
