#include <gtest/gtest.h>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_testing.hpp"
#include "orvel_engine/worker/accounts/smtp_dial.hpp"
#include "orvel_engine/worker/accounts/smtp_testing.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"

namespace orvel_engine::worker {
namespace smtp_dial_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::accounts::AccountInput;
using orvel_api::accounts::ImapInput;
using orvel_api::accounts::SmtpServer;
using orvel_api::answer::Answer;
using orvel_api::provider::Tls;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::FailureKind;
using orvel_source::SourceError;

constexpr std::string_view kPassword = "Dial3d-Passw0rd-5e1b";

ImapInput imap(std::string name = "work") { return testing::imap_input(std::move(name), kPassword); }

ImapInput with_smtp(SmtpServer server, ImapInput in = imap()) {
  in.smtp = std::move(server);
  return in;
}

const SmtpServer kChosen{"smtp.example.com", 587, Tls::Starttls, true};

// The account rig with a stand-in IMAP server (an inbox and a Sent folder)
// and a scripted outgoing server.
struct Rig : testing::ImapAccountRig {
  Rig() {
    orvel_source::Discovery d;
    d.account = "server-side";
    d.name = "Server";
    d.kind = "imap";
    d.collections = {{"INBOX", "Inbox", orvel_source::CollectionRole::Inbox},
                     {"Sent Items", "Sent Items", orvel_source::CollectionRole::Sent},
                     {"Sent", "Sent", orvel_source::CollectionRole::Sent}};
    w().accounts().providers().sessions = testing::discovering(std::move(d), {"IMAP4rev1"});
    script->password = std::string(kPassword);
    w().accounts().setup().smtp = std::make_shared<testing::ScriptedSmtp>(script);
    w().accounts().providers().resolver = std::make_shared<testing::ScriptedResolver>(script);
  }
  std::shared_ptr<testing::SmtpScript> script = std::make_shared<testing::SmtpScript>();
};

cmd::Command add(ImapInput in) { return cmd::Command(cmd::Add{AccountInput(AccountInput::Imap{std::move(in)})}); }
cmd::Command test(ImapInput in) { return cmd::Command(cmd::Test{AccountInput(AccountInput::Imap{std::move(in)})}); }
cmd::Command prepare(ImapInput in) { return cmd::Command(cmd::PrepareImap{std::move(in), std::nullopt}); }

const Outcome kConnected = Outcome(Answer(Answer::Connected{}));

TEST(OutgoingHosts, WhichHostsMayServe) {
  struct Case {
    std::string host;
    std::uint16_t port;
    bool fixture;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"smtp.example.com", 587, false, true},
      {"", 587, false, false},
      {"smtp.example.com", 0, false, false},
      {std::string(253, 'a'), 25, false, true},
      {std::string(254, 'a'), 25, false, false},
      {"smtp.example.com/x", 25, false, false},
      {"me@smtp.example.com", 25, false, false},
      {"smtp.example.com:25", 25, false, false},
      {"smtp.example.com\r\n", 25, false, false},
      {"2001:db8::1", 25, false, true},
      {"[2001:db8::1]", 25, false, false},
      {"smtp.example.com", 587, true, false},
      {"localhost", 587, true, true},
      {"127.0.0.1", 587, true, true},
      {"::1", 587, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.fixture ? " (test profile)" : ""));
    EXPECT_EQ(outgoing_host(c.host, c.port, c.fixture), c.ok);
  }
}

TEST(OutgoingHosts, SameServerByNameLoopbackOrDomain) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Mail.Example.COM", "mail.example.com.", true},
      {"", "", true},
      {"localhost", "127.0.0.1", true},
      {"::1", "127.0.0.2", true},
      {"imap.example.com", "smtp.example.com", true},
      {"imap.example.co.uk", "smtp.example.co.uk", true},
      {"imap.example.com", "smtp.example.org", false},
      {"a.co.uk", "b.co.uk", false},
      {"imap.example.com", "203.0.113.7", false},
      {"127.0.0.1", "smtp.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(submission::same_server(c.a, c.b), c.same);
  }
}

TEST(OutgoingChoice, ChosenServersAlwaysSuggestionsOnlyCloseBy) {
  struct Case {
    const char* name;
    std::optional<SmtpServer> smtp;
    std::string imap_host;
    bool test;
    bool fixture;
    bool receive_only;
    bool tried;
  };
  const SmtpServer suggested{"smtp.example.com", 465, Tls::Implicit, false};
  const SmtpServer elsewhere{"smtp.example.org", 465, Tls::Implicit, true};
  const SmtpServer local_suggestion{"127.0.0.1", 2525, Tls::Implicit, false};
  const std::vector<Case> cases = {
      {"no outgoing server", std::nullopt, "imap.example.com", false, false, false, false},
      {"a chosen one", kChosen, "imap.example.com", false, false, false, true},
      {"a chosen one elsewhere", elsewhere, "imap.example.com", false, false, false, true},
      {"never while testing", kChosen, "imap.example.com", true, false, false, false},
      {"a suggestion on the same domain", suggested, "imap.example.com", false, false, false, false},
      {"a suggestion on a test profile", suggested, "imap.example.com", false, true, false, true},
      {"a suggestion on this computer", local_suggestion, "localhost", false, false, false, true},
      {"a suggestion elsewhere on a test profile", SmtpServer{"smtp.example.org", 465}, "imap.example.com", false,
       true, false, false},
      {"receiving only leaves the choice as it is", kChosen, "imap.example.com", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImapInput in = imap();
    in.host = c.imap_host;
    in.smtp = c.smtp;
    in.receive_only = c.receive_only;
    auto got = smtp_to_try(in, c.test, c.fixture);
    EXPECT_EQ(got.has_value(), c.tried);
    if (got) {
      EXPECT_EQ(*got, *c.smtp);
    }
  }
}

TEST(OutgoingFailures, EachFaultMapsAsTheTableSays) {
  struct Case {
    Fault failure;
    orvel_domain::statics::Kept reason;
    FailureKind kind;
  };
  const std::vector<Case> cases = {
      {testing::provider_fault(FailureKind::Permission, "serverNotPublic"), "smtpNotPublic", FailureKind::Permission},
      {testing::provider_fault(FailureKind::Unavailable, "anythingElse"), "smtpNoAnswer", FailureKind::Unavailable},
      {Fault(Fault::Busy{}), "smtpNoAnswer", FailureKind::Unavailable},
      {Fault(Fault::Offline{}), "smtpOffline", FailureKind::Unavailable},
      {Fault(Fault::AuthRequired{}), "smtpSignIn", FailureKind::Permission},
      {Fault(Fault::Certificate{}), "smtpCertificate", FailureKind::Refused},
      {Fault(Fault::ServerRefused{}), "smtpRefused", FailureKind::Refused},
      {Fault(Fault::Credentials{}), "smtpNoAnswer", FailureKind::Unavailable},
      {Fault(Fault::RateLimited{30}), "smtpNoAnswer", FailureKind::Unavailable},
      {Fault(Fault::ReadOnly{}), "smtpNoAnswer", FailureKind::Unavailable},
      {Fault(Fault::Stale{}), "smtpNoAnswer", FailureKind::Unavailable},
      {Fault(Fault::Invalid{}), "smtpNoAnswer", FailureKind::Unavailable},
      {Fault(Fault::Storage{}), "smtpNoAnswer", FailureKind::Unavailable},
      {Fault(Fault::Full{}), "smtpNoAnswer", FailureKind::Unavailable},
      {Fault(Fault::Closed{}), "smtpNoAnswer", FailureKind::Unavailable},
  };
  // Every kind of fault has its row.
  EXPECT_EQ(cases.size(), std::variant_size_v<Fault::Variant> + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.code());
    const Fault got = smtp_dial_fault(c.failure);
    const auto* p = std::get_if<Fault::Provider>(&got.v);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value.reason.str(), c.reason.str());
    EXPECT_EQ(p->value.kind, c.kind);
    EXPECT_EQ(p->value.domain.str(), "client");
    EXPECT_FALSE(p->value.status);
    EXPECT_FALSE(p->value.retry_after);
  }
}

TEST(OutgoingDial, AnAddStoresTheServerThatSignedInWithItsSize) {
  struct Case {
    const char* name;
    orvel_core::Result<std::optional<std::uint64_t>, smtp::SmtpError> size;
    std::int64_t stored_size;  // -1: NULL
  };
  const std::vector<Case> cases = {
      {"a server that announces its size", std::optional<std::uint64_t>(35'882'577), 35'882'577},
      {"a server that announces none", std::optional<std::uint64_t>(), -1},
      {"a failing size query", Err(smtp::SmtpError{421, "closing"}), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.script->size = c.size;
    ASSERT_EQ(r.run(add(with_smtp(kChosen))), kConnected);
    EXPECT_EQ(r.script->opens, 1);
    EXPECT_EQ(r.script->hosts, std::vector<std::string>{"smtp.example.com"});
    EXPECT_EQ(r.script->users, std::vector<std::string>{"me@example.com"});
    EXPECT_EQ(r.script->starttls, std::vector<bool>{true});
    EXPECT_EQ(r.script->right_password, std::vector<bool>{true});
    // The first Sent folder, the IMAP user, no password of its own, filing not learned.
    EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings WHERE a='work' AND host='smtp.example.com' AND "
                      "port=587 AND starttls=1 AND username='me@example.com' AND credential IS NULL AND "
                      "sent='Sent Items' AND append_copy=0"),
              1);
    EXPECT_EQ(r.count("SELECT coalesce(size,-1) FROM smtp_size WHERE a='work'"), c.stored_size);
    // A local asker's settings are not limited to public addresses.
    EXPECT_EQ(r.count("SELECT public_only&2 FROM imap_accounts WHERE a='work'"), 0);
  }
}

TEST(OutgoingDial, FailuresAnswerTheMappedFaultAndStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(testing::SmtpScript&)> script;
    orvel_domain::statics::Kept reason;
    FailureKind kind;
  };
  const std::vector<Case> cases = {
      {"a refused sign-in", [](auto& s) { s.signed_in = Err(smtp::SmtpError{535, "5.7.8 bad credentials"}); },
       "smtpSignIn", FailureKind::Permission},
      {"a sign-in that needs more", [](auto& s) { s.signed_in = Err(smtp::SmtpError{530, "auth required"}); },
       "smtpSignIn", FailureKind::Permission},
      {"an unreachable server", [](auto& s) { s.signed_in = false; }, "smtpOffline", FailureKind::Unavailable},
      {"a timed-out connection",
       [](auto& s) {
         s.signed_in = Err(smtp::SmtpError{std::nullopt, "timed out"});
         s.classified = SourceError(SourceError::Offline{});
       },
       "smtpOffline", FailureKind::Unavailable},
      {"a certificate nobody vouches for",
       [](auto& s) {
         s.signed_in = Err(smtp::SmtpError{std::nullopt, "certificate"});
         s.classified = SourceError(SourceError::Tls{});
       },
       "smtpCertificate", FailureKind::Refused},
      {"another reply code goes by its class",
       [](auto& s) {
         s.signed_in = Err(smtp::SmtpError{554, "no"});
         s.classified = SourceError(SourceError::Refused{});
       },
       "smtpRefused", FailureKind::Refused},
      {"a client that cannot be built",
       [](auto& s) { s.open_error = SourceError(SourceError::Credentials{}); }, "smtpNoAnswer",
       FailureKind::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.script(*r.script);
    auto got = r.run(add(with_smtp(kChosen)));
    EXPECT_EQ(got, Outcome(Err(testing::provider_fault(c.kind, c.reason))));
    // The IMAP side's account goes with it.
    EXPECT_EQ(r.count("SELECT count(*) FROM imap_accounts"), 0);
    EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 0);
  }
}

TEST(OutgoingDial, WithoutAClientTheServerCouldNotBeUsed) {
  Rig r;
  r.w().accounts().setup().smtp.reset();
  EXPECT_EQ(r.run(add(with_smtp(kChosen))), Outcome(Err(testing::provider_fault(FailureKind::Unavailable, "smtpOffline"))));
  // Without an outgoing server to try, nothing is missing.
  EXPECT_EQ(r.run(add(imap())), kConnected);
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 0);
}

TEST(OutgoingDial, TestsNeverTryTheOutgoingServer) {
  Rig r;
  EXPECT_EQ(r.run(test(with_smtp(kChosen))), kConnected);
  EXPECT_EQ(r.script->opens, 0);
  // A suggestion whose host is unusable is simply not tried.
  EXPECT_EQ(r.run(add(with_smtp(SmtpServer{"", 0}))), kConnected);
  EXPECT_EQ(r.script->opens, 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 0);
}

TEST(OutgoingDial, RemoteAskersPinAPublicAddressAndStoreGuarded) {
  Rig r;
  ASSERT_EQ(r.run(add(with_smtp(kChosen)), api::Asker::Remote), kConnected);
  // The IMAP server first, then the outgoing one.
  const std::vector<std::pair<std::string, std::uint16_t>> asked = {{"imap.example.com", 993},
                                                                    {"smtp.example.com", 587}};
  EXPECT_EQ(r.script->resolved_servers, asked);
  EXPECT_EQ(r.script->pinned, std::vector<std::optional<std::string>>{"203.0.113.7"});
  EXPECT_EQ(r.count("SELECT public_only&2 FROM imap_accounts WHERE a='work'"), 2);
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings WHERE a='work'"), 1);

  // A host without public addresses is refused as such.
  Rig refused;
  refused.script->addresses_of.emplace("smtp.example.com",
                                       Err(testing::provider_fault(FailureKind::Permission, "serverNotPublic")));
  EXPECT_EQ(refused.run(add(with_smtp(kChosen)), api::Asker::Remote),
            Outcome(Err(testing::provider_fault(FailureKind::Permission, "smtpNotPublic"))));
  EXPECT_EQ(refused.script->opens, 0);

  // A local asker is not resolved first.
  Rig local;
  ASSERT_EQ(local.run(add(with_smtp(kChosen))), kConnected);
  EXPECT_EQ(local.script->resolved, 0);
  EXPECT_EQ(local.script->pinned, std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(OutgoingDial, APreparedSetUpKeepsItsServerUntilAdded) {
  Rig r;
  r.script->size = std::optional<std::uint64_t>(10'000'000);
  auto kept = r.run(prepare(with_smtp(kChosen)));
  const auto* p = kept ? std::get_if<Answer::Prepared>(&kept->v) : nullptr;
  ASSERT_TRUE(p);
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 0);
  EXPECT_EQ(r.run(cmd::Command(cmd::AddPrepared{p->value})), kConnected);
  EXPECT_EQ(r.script->opens, 1);
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings WHERE a='work' AND host='smtp.example.com'"), 1);
  EXPECT_EQ(r.count("SELECT size FROM smtp_size WHERE a='work'"), 10'000'000);
}

TEST(OutgoingDial, ThePasswordAppearsInNoLogLineAndNoAnswer) {
  Rig r;
  r.script->signed_in = Err(smtp::SmtpError{535, "5.7.8 bad credentials"});
  auto got = r.run(add(with_smtp(kChosen)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find(kPassword), std::string::npos);
  EXPECT_EQ(got.error().code().find(kPassword), std::string::npos);
  r.script->signed_in = true;
  ASSERT_EQ(r.run(add(with_smtp(kChosen))), kConnected);
  for (const auto& line : log::recent_log()) EXPECT_EQ(line.detail.find(kPassword), std::string::npos);
  // The outgoing server signs in with the IMAP password; nothing stores it
  // for the outgoing server.
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings WHERE credential IS NOT NULL"), 0);
}

}  // namespace smtp_dial_test
}  // namespace orvel_engine::worker
