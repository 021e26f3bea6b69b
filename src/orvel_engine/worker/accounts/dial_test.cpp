#include <gtest/gtest.h>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_testing.hpp"
#include "orvel_engine/worker/accounts/smtp_testing.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"

namespace orvel_engine::worker {
namespace dial_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::accounts::AccountInput;
using orvel_api::accounts::ImapInput;
using orvel_api::accounts::MailIdentity;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_source::FailureKind;
using orvel_source::SourceError;

constexpr std::string_view kPassword = "D1aled-Passw0rd-3c7e";

ImapInput imap(std::string name = "work") { return testing::imap_input(std::move(name), kPassword); }

// What the stand-in server shows: an inbox and a Sent folder under an id of
// its own, and a display name.
orvel_source::Discovery server_view() {
  orvel_source::Discovery d;
  d.account = "server-side";
  d.name = "Server";
  d.kind = "imap";
  d.identity = {"Server Name", "server@example.net"};
  d.collections = {{"INBOX", "Inbox", orvel_source::CollectionRole::Inbox},
                   {"Sent", "Sent", orvel_source::CollectionRole::Sent}};
  return d;
}

// The account rig with a stand-in IMAP server, and an outgoing server and
// resolver that follow one script (the resolver finds public addresses).
struct Rig : testing::ImapAccountRig {
  Rig() {
    script->password = std::string(kPassword);
    w().accounts().providers().sessions = server;
    w().accounts().providers().resolver = std::make_shared<testing::ScriptedResolver>(script);
    w().accounts().setup().smtp = std::make_shared<testing::ScriptedSmtp>(script);
  }

  // Prepares the settings and takes what the connection found back out.
  std::optional<ImapDialed> found(ImapInput in, std::optional<MailIdentity> identity = std::nullopt) {
    auto got = run(cmd::Command(cmd::PrepareImap{std::move(in), std::move(identity)}));
    const auto* p = got ? std::get_if<Answer::Prepared>(&got->v) : nullptr;
    EXPECT_TRUE(p) << (got ? "another answer" : got.error().code());
    if (!p) return std::nullopt;
    auto kept = w().accounts().setup().take_prepared(p->value);
    if (!kept) return std::nullopt;
    return std::move(kept->dialed);
  }

  std::shared_ptr<testing::StandInImap> server =
      testing::discovering(server_view(), {"IMAP4rev1", "IDLE", "MOVE", "UIDPLUS"});
  std::shared_ptr<testing::SmtpScript> script = std::make_shared<testing::SmtpScript>();
};

cmd::Command test(ImapInput in) { return cmd::Command(cmd::Test{AccountInput(AccountInput::Imap{std::move(in)})}); }
cmd::Command add(ImapInput in) { return cmd::Command(cmd::Add{AccountInput(AccountInput::Imap{std::move(in)})}); }
cmd::Command prepare(ImapInput in) { return cmd::Command(cmd::PrepareImap{std::move(in), std::nullopt}); }

const Outcome kConnected = Outcome(Answer(Answer::Connected{}));
const Outcome kInvalid = Outcome(Err(Fault(Fault::Invalid{})));

// The session is opened with the settings as given, under the new
// account's key, with nothing known and the password given.
TEST(DialImap, OpensASessionWithTheSettingsAsGiven) {
  struct Case {
    const char* name;
    bool fixture;
    std::function<void(ImapInput&)> change;
    std::function<void(const ImapConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"implicit TLS", false, [](ImapInput&) {},
       [](const ImapConfig& c) {
         EXPECT_EQ(c.host, "imap.example.com");
         EXPECT_EQ(c.port, 993);
         EXPECT_TRUE(c.implicit_tls);
         EXPECT_FALSE(c.test_ca);
         EXPECT_FALSE(c.fixture);
       }},
      {"STARTTLS", false, [](ImapInput& i) { i.tls = orvel_api::provider::Tls::Starttls; },
       [](const ImapConfig& c) { EXPECT_FALSE(c.implicit_tls); }},
      {"a test profile's own server with its authority", true,
       [](ImapInput& i) {
         i.host = "127.0.0.1";
         i.port = 1143;
         i.test_ca = "ca.pem";
       },
       [](const ImapConfig& c) {
         EXPECT_EQ(c.host, "127.0.0.1");
         EXPECT_EQ(c.port, 1143);
         EXPECT_EQ(c.test_ca, std::optional<std::string>("ca.pem"));
         EXPECT_TRUE(c.fixture);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.w().settings.fixture = c.fixture;
    auto in = imap();
    c.change(in);
    EXPECT_EQ(r.run(test(std::move(in))), kConnected);
    ASSERT_EQ(r.server->calls.size(), 1u);
    const auto& call = r.server->calls[0];
    EXPECT_EQ(call.config.account, "work");
    EXPECT_EQ(call.config.username, "me@example.com");
    EXPECT_TRUE(call.config.pinned.empty());
    EXPECT_FALSE(call.config.oauth);
    EXPECT_FALSE(call.config.fixture_file);
    EXPECT_EQ(call.secret, kPassword);
    EXPECT_EQ(call.known, 0u);
    EXPECT_FALSE(call.quick);
    c.check(call.config);
    EXPECT_EQ(r.script->resolved, 0);
  }
}

// What the connection found: the server's account under the chosen key,
// its capabilities as one text, and the names the account sends as.
TEST(DialImap, FindsTheAccountUnderItsKeyWithTheNamesItSendsAs) {
  struct Case {
    const char* name;
    std::string user;
    std::optional<MailIdentity> identity;
    std::string display;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"a user name that is a mail address", "me@example.com", std::nullopt, "Server Name", "me@example.com"},
      {"a user name that is not", "me", std::nullopt, "Server Name", "server@example.net"},
      {"an identity over a mail address", "me@example.com", MailIdentity{"Me Myself", "me.myself@example.org"},
       "Me Myself", "me.myself@example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto in = imap();
    in.user = c.user;
    auto found = r.found(std::move(in), c.identity);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->discovery.account, "work");
    EXPECT_EQ(found->discovery.name, "Server");
    EXPECT_EQ(found->discovery.collections.size(), 2u);
    EXPECT_EQ(found->discovery.identity.name, c.display);
    EXPECT_EQ(found->discovery.identity.address, c.address);
    EXPECT_EQ(found->caps, "IMAP4rev1 IDLE MOVE UIDPLUS");
    EXPECT_FALSE(found->smtp);
  }
  // One capability word stands alone; none give an empty text.
  for (const auto& [words, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"IMAP4rev1"}, "IMAP4rev1"}, {{}, ""}}) {
    Rig r;
    r.server->capabilities = words;
    auto found = r.found(imap());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->caps, text);
  }
}

// A failure of the IMAP side is the answer as it is, and nothing is kept.
TEST(DialImap, AnImapFailureIsPassedOn) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> before;
    Fault want;
    std::size_t sessions;
  };
  const std::vector<Case> cases = {
      {"a refused sign-in", [](Rig& r) { r.server->refuse = SourceError(SourceError::Credentials{}); },
       Fault(Fault::Credentials{}), 1},
      {"a server that cannot be reached", [](Rig& r) { r.server->refuse = SourceError(SourceError::Offline{}); },
       Fault(Fault::Offline{}), 1},
      {"a certificate nobody vouches for", [](Rig& r) { r.server->refuse = SourceError(SourceError::Tls{}); },
       Fault::from(SourceError(SourceError::Tls{})), 1},
      {"a failed discovery",
       [](Rig& r) {
         r.server->source = [] {
           return std::unique_ptr<orvel_source::Source>(
               std::make_unique<testing::FoundSource>(Err(SourceError(SourceError::Refused{}))));
         };
       },
       Fault(Fault::ServerRefused{}), 1},
      // No IMAP client in this build: as a server that cannot be reached.
      {"no IMAP client", [](Rig& r) { r.w().accounts().providers().sessions.reset(); }, Fault(Fault::Offline{}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto mode : {"test", "add", "prepare"}) {
      SCOPED_TRACE(mode);
      Rig r;
      c.before(r);
      auto in = imap();
      in.smtp = orvel_api::accounts::SmtpServer{"smtp.example.com", 587, orvel_api::provider::Tls::Starttls, true};
      const std::string_view m = mode;
      auto command = m == "test" ? test(std::move(in)) : m == "add" ? add(std::move(in)) : prepare(std::move(in));
      EXPECT_EQ(r.run(std::move(command)), Outcome(Err(c.want)));
      EXPECT_EQ(r.server->calls.size(), c.sessions);
      EXPECT_EQ(r.count("SELECT count(*) FROM accounts"), 0);
      EXPECT_EQ(r.w().accounts().setup().prepared_count(), 0u);
      // The outgoing server is not tried after an IMAP failure.
      EXPECT_EQ(r.script->opens, 0);
    }
  }
}

// An outside asker's set-up connects only to the public addresses its
// server resolves to; a server that has none is refused as it is.
TEST(DialImap, AnOutsideAskersServerIsPinnedToItsPublicAddresses) {
  Rig r;
  EXPECT_EQ(r.run(test(imap()), api::Asker::Remote), kConnected);
  const std::vector<std::pair<std::string, std::uint16_t>> asked = {{"imap.example.com", 993}};
  EXPECT_EQ(r.script->resolved_servers, asked);
  ASSERT_EQ(r.server->calls.size(), 1u);
  const network::Addresses pinned = {{asio::ip::make_address("203.0.113.7"), 993},
                                     {asio::ip::make_address("2001:db8::7"), 993}};
  EXPECT_EQ(r.server->calls[0].config.pinned, pinned);

  for (const auto& refusal : {testing::provider_fault(FailureKind::Permission, "serverNotPublic"), Fault(Fault::Offline{})}) {
    SCOPED_TRACE(refusal.code());
    Rig refused;
    refused.script->addresses = Err(refusal);
    EXPECT_EQ(refused.run(add(imap()), api::Asker::Remote), Outcome(Err(refusal)));
    EXPECT_TRUE(refused.server->calls.empty());
    EXPECT_EQ(refused.count("SELECT count(*) FROM accounts"), 0);
  }
}

// A name a Google sign-in waits for cannot be added or prepared as an IMAP
// account meanwhile; testing the settings is still fine.
TEST(DialImap, ANameAGoogleSignInWaitsForIsRefused) {
  Rig r;
  google::Pending pending;
  pending.input.name = "work";
  r.w().accounts().google_sign_ins().pending().insert_or_assign(77, std::move(pending));
  EXPECT_EQ(r.run(add(imap())), kInvalid);
  EXPECT_EQ(r.run(prepare(imap())), kInvalid);
  EXPECT_TRUE(r.server->calls.empty());
  EXPECT_EQ(r.run(test(imap())), kConnected);
  // Another name goes through.
  EXPECT_TRUE(std::holds_alternative<Answer::Prepared>(r.run(prepare(imap("home")))->v));
  EXPECT_EQ(r.server->calls.size(), 2u);
}

// The user name has to be there and must not break the login command;
// the server judges the rest.
TEST(DialImap, AnyUserNameButAnEmptyOrBrokenOneIsTried) {
  Rig r;
  for (const std::string& bad : {std::string(), std::string("me\r\nA1 LOGOUT"), std::string("me\nx"),
                                 std::string("me\0x", 4)}) {
    auto in = imap();
    in.user = bad;
    EXPECT_EQ(r.run(test(std::move(in))), kInvalid);
  }
  EXPECT_TRUE(r.server->calls.empty());
  const std::vector<std::string> users = {"  ", std::string(4097, 'u'), "me"};
  for (const auto& user : users) {
    auto in = imap();
    in.user = user;
    EXPECT_EQ(r.run(test(std::move(in))), kConnected);
    ASSERT_FALSE(r.server->calls.empty());
    EXPECT_EQ(r.server->calls.back().config.username, user);
  }
  EXPECT_EQ(r.server->calls.size(), users.size());
}

// The password given goes with the dial job and is wiped once its result
// is applied, or when the job is aborted while it signs in.
TEST(DialImap, ThePasswordIsWipedOnEveryPath) {
  struct Case {
    const char* name;
    std::optional<SourceError> refuse;
    bool abort;
  };
  const std::vector<Case> cases = {
      {"tested", std::nullopt, false},
      {"refused", SourceError(SourceError::Authorization{}), false},
      {"aborted", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.server->refuse = c.refuse;
    auto [held_tx, held_rx] = orvel_core::task::oneshot<int>();
    if (c.abort) r.server->hold = std::move(held_rx);
    auto server = r.server;
    r.expect_secret_wiped(test(imap()), kPassword, c.abort, [server] { return server->holding.load(); });
  }
}

}  // namespace dial_test
}  // namespace orvel_engine::worker
