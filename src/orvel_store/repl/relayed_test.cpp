#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_mail/draft.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl {
namespace relayed_test {
namespace {

constexpr std::string_view kOrigin = "server-2";
constexpr std::int64_t kDue = 1765000000000;

// A lead's profile with account a.
struct Lead : testing::StartedProfile {
  Lead() : StartedProfile("INSERT INTO accounts VALUES('a','Work','imap','Me','me@x',0,'folders',1);") {
    auto mesh = s.schema_steps().init_mesh_store();
    EXPECT_TRUE(mesh) << mesh.error().message();
  }
  Result<std::int64_t> accept(const RelayedSend& send, std::string_view origin = kOrigin) {
    return s.repl().accept_send(origin, send, kDue);
  }
};

orvel_mail::DraftAttachment attachment(std::string id) {
  orvel_mail::DraftAttachment a;
  a.id = id;
  a.name = id + ".pdf";
  a.mime = "application/pdf";
  a.size = 42;
  a.blob = "blob-" + id;
  a.sha256 = std::string(64, 'a');
  a.taken_ms = 17;
  a.source = std::pair<std::string, std::string>{"m1", "2"};
  return a;
}

RelayedSend message(std::string mid = "<m1@x>") {
  RelayedSend send;
  send.mid = std::move(mid);
  send.account = "a";
  send.raw = orvel_api::bytes::Bytes({'H', 'i', '\r', '\n'});
  send.envelope = {"bob@example.com", "carol@example.com"};
  send.from = "me@x";
  send.name = "Me";
  send.draft.id = "d1";
  send.draft.account = "a";
  send.draft.revision = 3;
  send.draft.fields.to = {"bob@example.com"};
  send.draft.fields.subject = "Hello";
  send.draft.attachments = {attachment("x1"), attachment("x2")};
  return send;
}

TEST(AcceptSend, TakesTheMessageHeldOnceWithoutTheAttachmentsBlobs) {
  Lead p;
  const RelayedSend send = message();
  auto id = p.accept(send);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(p.text("SELECT a||' '||state||' '||due||' '||mid||' '||hex(raw)||' '||envelope||' '||sender||' '||name||' '"
                   "||reply FROM submission"),
            "a held " + std::to_string(kDue) + " <m1@x> 48690D0A [\"bob@example.com\",\"carol@example.com\"] me@x Me 0");
  EXPECT_EQ(p.text("SELECT mid||' '||a||' '||origin||' '||coalesce(state,'-') FROM relay_origin"), "<m1@x> a server-2 -");

  auto stored = orvel_core::json::from_text<orvel_mail::Draft>(p.text("SELECT draft FROM submission"));
  ASSERT_TRUE(stored);
  orvel_mail::Draft expected = send.draft;
  for (auto& a : expected.attachments) a.blob.clear();
  EXPECT_EQ(*stored, expected);

  // Relayed again: the same submission, nothing new.
  auto again = p.accept(send);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(p.count("SELECT count(*) FROM submission"), 1);
  EXPECT_EQ(p.count("SELECT count(*) FROM relay_origin"), 1);
  EXPECT_EQ(p.text("SELECT state FROM submission"), "held");
}

TEST(AcceptSend, AMessageAlreadyFinishedIsMarkedForItsServerAgain) {
  Lead p;
  ASSERT_TRUE(p.s.repl().enable());
  ASSERT_TRUE(p.accept(message()));
  p.run("UPDATE submission SET state='accepted'");
  EXPECT_EQ(p.text("SELECT state FROM relay_origin"), "accepted");
  p.run("DELETE FROM repl_mark");

  // Asked again while still live, nothing is marked.
  Lead live;
  ASSERT_TRUE(live.s.repl().enable());
  ASSERT_TRUE(live.accept(message()));
  live.run("DELETE FROM repl_mark");
  ASSERT_TRUE(live.accept(message()));
  EXPECT_EQ(live.count("SELECT count(*) FROM repl_mark WHERE kind='s'"), 0);

  ASSERT_TRUE(p.accept(message()));
  EXPECT_EQ(p.text("SELECT a||' '||id FROM repl_mark WHERE kind='s'"), "a <m1@x>");
}

TEST(AcceptSend, RefusesAnIncompleteMessageBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(RelayedSend&)> change;
    std::string origin = std::string(kOrigin);
  };
  const std::vector<Case> cases = {
      {"no origin", [](RelayedSend&) {}, ""},
      {"no id", [](RelayedSend& m) { m.mid.clear(); }},
      {"no bytes", [](RelayedSend& m) { m.raw = {}; }},
      {"no recipients", [](RelayedSend& m) { m.envelope.clear(); }},
      {"the draft of another account", [](RelayedSend& m) { m.draft.account = "b"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lead p;
    RelayedSend send = message();
    c.change(send);
    auto r = p.accept(send, c.origin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(Error::Invalid{"invalid frozen message"}));
    EXPECT_EQ(p.count("SELECT count(*) FROM submission"), 0);
  }
}

TEST(AcceptSend, AnotherMessageUnderAHeldIdFailsAndChangesNothing) {
  const std::vector<std::pair<const char*, std::function<void(RelayedSend&)>>> cases = {
      {"other bytes", [](RelayedSend& m) { m.raw = orvel_api::bytes::Bytes({'X'}); }},
      {"other recipients", [](RelayedSend& m) { m.envelope = {"eve@example.com"}; }},
      {"another sender", [](RelayedSend& m) { m.from = "other@x"; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Lead p;
    ASSERT_TRUE(p.accept(message()));
    RelayedSend other = message();
    change(other);
    auto r = p.accept(other, "server-3");
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<Error::Sql>(r.error().v)) << r.error().message();
    EXPECT_EQ(p.count("SELECT count(*) FROM submission"), 1);
    EXPECT_EQ(p.text("SELECT origin FROM relay_origin"), "server-2");
  }
}

TEST(RelayedSendRecord, ReadsItsBytesAsBase64) {
  auto text = json(message());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"raw\":\"SGkNCg==\""), std::string::npos) << *text;
  auto back = orvel_core::json::from_text<RelayedSend>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, message());

  std::string bad = *text;
  bad.replace(bad.find("SGkNCg=="), 8, "not*b64");
  auto refused = orvel_core::json::from_text<RelayedSend>(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("not base64"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace relayed_test
}  // namespace orvel_store::repl
