// The outgoing-server client: settings checks, reply reading, refusal
// classification, and the whole conversation against scripted SMTP servers
// over TLS with the tests' own authority (exact refusal codes and texts,
// dropped connections, what DATA carries).

#include "source_imap/smtp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <boost/asio/ip/address.hpp>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/facts/testing.hpp"
#include "source_imap/wire/testing.hpp"

namespace source_imap::smtp {
namespace {

using facts::testing::Peer;
using facts::testing::ScriptedServers;
using orvel_source::SendFailure;
using orvel_source::SourceError;
using wire::testing::free_port;

SourceError rejected(SendFailure f) { return SourceError::SendRejected{std::move(f)}; }

// A submission server for scripts. Each command is answered by its first
// word in upper case ("<greeting>" is the greeting, "<data>" the answer to
// the message); an answer ending in "<close>" drops the connection after
// the rest is sent; one ending in
// "<tls>" starts TLS after it is sent; one beginning with "<pause>" is sent
// after `pause`; "<hold>" is never sent: the server waits until the client
// goes. Command lines go to `seen`, the bytes after DATA up to and including
// the final dot line to `data`.
struct Server {
  bool implicit = true;
  std::map<std::string, std::string> answers;
  std::chrono::milliseconds pause{0};
  std::vector<std::string> seen;
  std::string data;

  std::string answer(const std::string& key) const {
    if (auto f = answers.find(key); f != answers.end()) return f->second;
    static const std::map<std::string, std::string> usual = {
        {"<greeting>", "220 smtp.test ESMTP\r\n"},
        {"EHLO", "250-smtp.test\r\n250-STARTTLS\r\n250-SIZE 1000\r\n250 AUTH PLAIN LOGIN\r\n"},
        {"STARTTLS", "220 2.0.0 go ahead\r\n<tls>"},
        {"AUTH", "235 2.7.0 accepted\r\n"},
        {"MAIL", "250 2.1.0 ok\r\n"},
        {"RCPT", "250 2.1.5 ok\r\n"},
        {"DATA", "354 end with a dot\r\n"},
        {"<data>", "250 2.0.0 queued as 1\r\n"},
        {"NOOP", "250 2.0.0 ok\r\n"},
        {"QUIT", "221 2.0.0 bye\r\n"},
    };
    if (auto f = usual.find(key); f != usual.end()) return f->second;
    return "500 5.5.2 unknown\r\n";
  }

  // False when the connection is to end.
  bool say(Peer& peer, std::string a) {
    if (a == "<hold>") {
      while (!peer.line().empty()) {
      }
      return false;
    }
    if (a.starts_with("<pause>")) {
      std::this_thread::sleep_for(pause);
      a.erase(0, 7);
    }
    if (a.ends_with("<close>")) {
      peer.send(a.substr(0, a.size() - 7));
      return false;
    }
    const bool start_tls = a.ends_with("<tls>");
    if (start_tls) a.resize(a.size() - 5);
    peer.send(a);
    return !start_tls || peer.tls();
  }

  void serve(Peer& peer) {
    if (implicit && !peer.tls()) return;
    if (!say(peer, answer("<greeting>"))) return;
    for (;;) {
      std::string line = peer.line();
      if (line.size() < 2) return;
      line.resize(line.size() - 2);
      seen.push_back(line);
      std::string key = line.substr(0, line.find(' '));
      for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      const std::string a = answer(key);
      if (!say(peer, a) || key == "QUIT") return;
      if (key == "DATA" && a.starts_with("354")) {
        for (;;) {
          const std::string l = peer.line();
          if (l.empty()) return;
          data += l;
          if (l == ".\r\n") break;
        }
        if (!say(peer, answer("<data>"))) return;
      }
    }
  }
};

class SmtpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(authority_.ok()); }

  Smtp client(std::uint16_t port, bool starttls, std::string host = "localhost",
              std::optional<boost::asio::ip::address> address = std::nullopt) {
    auto made = Smtp::make(host, port, starttls, "bob", orvel_core::SecretText("hunter2"),
                           std::nullopt, false, false, address);
    if (!made) std::abort();
    made->timeout = std::chrono::milliseconds(5000);
    return std::move(*made);
  }

  using Outcome = orvel_core::Result<void, SourceError>;

  // `act(smtp)` with a client of a server that plays `script` once; the
  // client asks for STARTTLS when the script does not start with TLS.
  template <class T, class Act>
  T against(Server& script, Act act, std::string host = "localhost",
            std::optional<boost::asio::ip::address> address = std::nullopt) {
    ScriptedServers server(authority_.server_pem(), authority_.server_key(),
                           {[&script](Peer& p) { script.serve(p); }});
    const Smtp smtp = client(server.port(), !script.implicit, std::move(host), address);
    return facts::testing::run<T>([&]() { return act(smtp); });
  }

  // One submission to a server that plays `script` once.
  Outcome submit(Server& script, std::string_view from, const std::vector<std::string>& to,
                 std::string_view raw) {
    return against<Outcome>(script, [&](const Smtp& smtp) { return smtp.submit(from, to, raw); });
  }

  orvel_testing::TestAuthority authority_;
};

const std::string kMessage =
    "From: Alice <alice@example.org>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Bcc: carol@example.org,\r\n"
    " dave@example.org\r\n"
    "Subject: dots\r\n"
    "\r\n"
    ".a line that begins with a dot\r\n"
    "..two dots\r\n"
    ".\r\n"
    "last line\r\n";

// What a server that removes the stuffing gets as the message.
std::string unstuffed(std::string data) {
  EXPECT_TRUE(data.ends_with("\r\n.\r\n"));
  data.resize(data.size() - 3);
  std::string out;
  bool line_start = true;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (line_start && data[i] == '.') {
      ++i;
      if (i == data.size()) break;
    }
    out += data[i];
    line_start = data[i] == '\n';
  }
  return out;
}

TEST(SmtpMake, RefusesUnusableSettingsBeforeAnyTraffic) {
  const orvel_testing::TestAuthority authority;
  ASSERT_TRUE(authority.ok());
  const std::filesystem::path not_pem = authority.dir() / "not.pem";
  std::ofstream(not_pem) << "no certificate here\n";
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::optional<std::filesystem::path> test_ca;
    bool fixture;
    std::optional<SourceError> want;  // none: a client is made
  };
  const std::vector<Case> cases = {
      {"empty host", "", 465, std::nullopt, false, SourceError::Unsupported{}},
      {"port 0", "smtp.example.org", 0, std::nullopt, false, SourceError::Unsupported{}},
      {"a space", "smtp example.org", 465, std::nullopt, false, SourceError::Unsupported{}},
      {"a tab", "smtp\texample.org", 465, std::nullopt, false, SourceError::Unsupported{}},
      {"a no-break space", "smtp\xc2\xa0" "example.org", 465, std::nullopt, false, SourceError::Unsupported{}},
      {"a line end", "smtp.example.org\r\n", 465, std::nullopt, false, SourceError::Unsupported{}},
      {"an ordinary host", "smtp.example.org", 465, std::nullopt, false, std::nullopt},
      {"a fixture on a public host", "smtp.example.org", 465, std::nullopt, true, SourceError::Unsupported{}},
      {"a fixture on LocalHost", "LocalHost", 465, authority.ca_pem(), true, std::nullopt},
      {"a fixture on 127.0.0.5", "127.0.0.5", 465, authority.ca_pem(), true, std::nullopt},
      {"a fixture on ::1", "::1", 465, std::nullopt, true, std::nullopt},
      {"a test CA outside a fixture", "localhost", 465, authority.ca_pem(), false, SourceError::Unsupported{}},
      {"an unreadable test CA", "localhost", 465, authority.dir() / "missing.pem", true, SourceError::Tls{}},
      {"a test CA without certificates", "localhost", 465, not_pem, true, SourceError::Tls{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = Smtp::make(c.host, c.port, false, "bob", orvel_core::SecretText("hunter2"),
                           c.test_ca, c.fixture, false, std::nullopt);
    if (c.want) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), *c.want);
    } else {
      ASSERT_TRUE(made);
      EXPECT_EQ(made->probe.address, c.host);
      EXPECT_EQ(made->probe.server_name, c.host);
    }
  }
  // A pinned address is where the connection goes; the host stays the name.
  auto pinned = Smtp::make("smtp.example.org", 587, true, "bob", orvel_core::SecretText("x"),
                           std::nullopt, false, false, boost::asio::ip::make_address("2001:db8::1"));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->probe.address, "2001:db8::1");
  EXPECT_EQ(pinned->probe.server_name, "smtp.example.org");
  EXPECT_TRUE(pinned->probe.starttls);
}

TEST(SmtpReply, ReadsWholeRepliesAndRefusesMalformedOnes) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::size_t> lines;  // none: more bytes needed; 0: unreadable
    std::uint16_t code = 0;
  };
  const std::vector<Case> cases = {
      {"one line", "250 ok\r\n", 1, 250},
      {"several lines", "250-a\r\n250-b\r\n250 c\r\nNEXT", 3, 250},
      {"a bare code", "354\r\n", 1, 354},
      {"a bare line feed", "221 bye\n", 1, 221},
      {"unfinished", "250-a\r\n250 b", std::nullopt},
      {"nothing yet", "", std::nullopt},
      {"letters", "25x ok\r\n", 0},
      {"no separator", "2500 ok\r\n", 0},
      {"codes that differ", "250-a\r\n251 b\r\n", 0},
      {"a line too long", "250 " + std::string(kReplyLineLimit, 'a') + "\r\n", 0},
      {"an unfinished line too long", "250 " + std::string(kReplyLineLimit + 10, 'a'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t used = 0;
    const auto r = take_reply(c.in, used);
    if (!c.lines) {
      EXPECT_FALSE(r.has_value());
    } else if (*c.lines == 0) {
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().kind, ClientError::Kind::Unreadable);
    } else {
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->code, c.code);
      EXPECT_EQ((*r)->lines.size(), *c.lines);
      EXPECT_EQ(c.in.substr(used), c.in.ends_with("NEXT") ? "NEXT" : "");
    }
  }
  std::string many;
  for (std::size_t i = 0; i <= kReplyLines; ++i) many += "250-x\r\n";
  std::size_t used = 0;
  const auto r = take_reply(many, used);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST(SmtpReply, ReadsTheSizeLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"SIZE and a number", {"smtp.test", "SIZE 35882577", "AUTH PLAIN"}, 35882577},
      {"lower case", {"size 100"}, 100},
      {"a leading plus", {"SIZE +100"}, 100},
      {"the largest number", {"SIZE 18446744073709551615"}, UINT64_MAX},
      {"SIZE alone", {"SIZE"}, std::nullopt},
      {"SIZE 0", {"SIZE 0"}, std::nullopt},
      {"a minus sign", {"SIZE -100"}, std::nullopt},
      {"a lone plus", {"SIZE +"}, std::nullopt},
      {"two plus signs", {"SIZE ++100"}, std::nullopt},
      {"beyond 64 bits", {"SIZE 18446744073709551616"}, std::nullopt},
      {"trailing letters", {"SIZE 100k"}, std::nullopt},
      {"0 then 100", {"SIZE 0", "SIZE 100"}, 100},
      {"five letters", {"SIZES 100"}, std::nullopt},
      {"no SIZE", {"smtp.test", "8BITMIME"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    r.code = 250;
    r.lines = c.lines;
    EXPECT_EQ(size_in(r), c.want);
  }
}

TEST(SmtpRefusal, ReadsTheReasonOfARefusedSubmission) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::string text;
    SourceError want;
  };
  const std::vector<Case> cases = {
      {"Microsoft's disabled submission", 535,
       "5.7.139 Authentication unsuccessful, the request did not meet the criteria",
       rejected(SendFailure::SubmissionDisabled{})},
      {"disabled in the text", 535, "5.7.3 SmtpClientAuthentication is disabled for the Tenant",
       rejected(SendFailure::SubmissionDisabled{})},
      {"535 otherwise", 535, "5.7.8 Error: authentication failed",
       rejected(SendFailure::SignInNeeded{})},
      {"530", 530, "5.7.0 Must issue a STARTTLS command first",
       rejected(SendFailure::SignInNeeded{})},
      {"552", 552, "5.3.4 Message size exceeds fixed limit",
       rejected(SendFailure::MessageTooLarge{})},
      {"5.2.3 under 554", 554, "5.2.3 too big", rejected(SendFailure::MessageTooLarge{})},
      {"5.1.8", 554, "5.1.8 bad sender domain", rejected(SendFailure::SenderNotAllowed{})},
      {"553 with sender", 553, "5.7.1 Sender address rejected: not owned by user",
       rejected(SendFailure::SenderNotAllowed{})},
      {"553 without it", 553, "5.7.1 relay access denied",
       rejected(SendFailure::RecipientRefused{})},
      {"550 5.1.1", 550, "5.1.1 <x@example.org>: Recipient address rejected",
       rejected(SendFailure::RecipientRefused{})},
      {"551", 551, "User not local", rejected(SendFailure::RecipientRefused{})},
      {"550 user unknown", 550, "user unknown here", rejected(SendFailure::RecipientRefused{})},
      {"451 4.7.1", 451, "4.7.1 Try again later",
       rejected(SendFailure::RateLimited{std::nullopt})},
      {"rate limit in the text", 550, "Daily Rate Limit exceeded",
       rejected(SendFailure::RateLimited{std::nullopt})},
      {"421 otherwise", 421, "4.3.2 Service shutting down", SourceError::Refused{}},
      {"554 5.7.1 without a rule word", 554, "5.7.1 Message rejected as spam",
       rejected(SendFailure::server(554, "5.7.1 Message rejected as spam"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientError e;
    e.kind = c.code >= 500 ? ClientError::Kind::Permanent : ClientError::Kind::Transient;
    e.code = c.code;
    e.text = c.text;
    EXPECT_EQ(submission_error(e), c.want);
  }
  // Without a reply code the plain classification decides.
  ClientError lost;
  lost.kind = ClientError::Kind::Shutdown;
  EXPECT_EQ(submission_error(lost), SourceError(SourceError::Uncertain{}));
  ClientError unreached;
  unreached.kind = ClientError::Kind::Connection;
  EXPECT_EQ(submission_error(unreached), SourceError(SourceError::NotSent{}));
}

TEST(SmtpRefusal, TheDiagnosticLinesCarryOnlyTheCodeAndTheFirstWord) {
  ::setenv("ORVEL_LOG", "", 1);
  ClientError e;
  e.kind = ClientError::Kind::Permanent;
  e.code = 550;
  e.text = "5.1.1 <bob@example.org>: Recipient address rejected";
  ::testing::internal::CaptureStderr();
  (void)submission_error(e);
  ClientError lost;
  lost.kind = ClientError::Kind::Shutdown;
  (void)submission_error(lost);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ::unsetenv("ORVEL_LOG");
  EXPECT_EQ(said,
            "source-imap: SMTP refused the submission: 550 5.1.1\n"
            "source-imap: SMTP error without a status: transient=false permanent=false "
            "client=false\n");
}

TEST(SmtpAddress, TakesOnlyBareAddresses) {
  struct Case {
    const char* name;
    std::string address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"plain", "alice@example.org", true},
      {"tags and dots", "a.b+tag@mail.example.org", true},
      {"an address literal", "postmaster@[127.0.0.1]", true},
      {"a display name", "Alice <alice@example.org>", false},
      {"angle brackets", "<alice@example.org>", false},
      {"no at sign", "alice", false},
      {"no local part", "@example.org", false},
      {"no domain", "alice@", false},
      {"a line end", "alice@example.org\r\nRCPT TO:<x@y.z>", false},
      {"a parameter", "alice@example.org> SIZE=1", false},
      {"a space", "al ice@example.org", false},
      {"a leading dot", ".alice@example.org", false},
      {"two dots", "al..ice@example.org", false},
      {"an empty label", "alice@example..org", false},
      {"a hyphen at a label's end", "alice@example-.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bare_address(c.address), c.want);
  }
}

TEST(SmtpData, DoublesLeadingDotsAndEndsWithADotLine) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no dots", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a leading dot", ".a\r\n", "..a\r\n.\r\n"},
      {"a dot line", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"a dot inside a line", "a.b\r\n", "a.b\r\n.\r\n"},
      {"no last line end", "a\r\n.", "a\r\n..\r\n.\r\n"},
      {"a dot after a bare line feed", "a\n.\r\n", "a\n..\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_bytes(c.message), c.want);
  }
}

TEST_F(SmtpTest, SubmitsTheMessageByteForByteWithoutItsBcc) {
  for (const bool implicit : {true, false}) {
    SCOPED_TRACE(implicit ? "implicit TLS" : "STARTTLS");
    Server script;
    script.implicit = implicit;
    const auto sent = submit(script, "alice@example.org",
                             {"bob@example.org", "carol@example.org", "dave@example.org"}, kMessage);
    ASSERT_TRUE(sent) << sent.error();
    std::vector<std::string> want = {"EHLO [127.0.0.1]"};
    if (!implicit) want.insert(want.end(), {"STARTTLS", "EHLO [127.0.0.1]"});
    want.insert(want.end(), {"AUTH PLAIN AGJvYgBodW50ZXIy", "MAIL FROM:<alice@example.org>",
                             "RCPT TO:<bob@example.org>", "RCPT TO:<carol@example.org>",
                             "RCPT TO:<dave@example.org>", "DATA", "QUIT"});
    EXPECT_EQ(script.seen, want);
    const std::string without_bcc =
        "From: Alice <alice@example.org>\r\n"
        "To: Bob <bob@example.org>\r\n"
        "Subject: dots\r\n"
        "\r\n"
        ".a line that begins with a dot\r\n"
        "..two dots\r\n"
        ".\r\n"
        "last line\r\n";
    EXPECT_EQ(unstuffed(script.data), without_bcc);
    EXPECT_NE(script.data.find("\r\n...two dots\r\n"), std::string::npos);
  }
}

TEST_F(SmtpTest, RefusesABadSubmissionWithoutConnecting) {
  struct Case {
    const char* name;
    std::string from;
    std::vector<std::string> to;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"no recipient", "alice@example.org", {}, kMessage},
      {"a sender with a name", "Alice <alice@example.org>", {"bob@example.org"}, kMessage},
      {"a recipient with a line end", "alice@example.org",
       {"bob@example.org", "x@example.org\r\nDATA"}, kMessage},
      {"no end of header", "alice@example.org", {"bob@example.org"}, "Subject: x\r\nbody"},
      {"too short", "alice@example.org", {"bob@example.org"}, "\r\n\r"},
      {"a header that is not UTF-8", "alice@example.org", {"bob@example.org"},
       "Subject: \xff\r\n\r\nbody\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> connected{false};
    Outcome sent = orvel_core::Result<void, SourceError>{};
    {
      ScriptedServers server(authority_.server_pem(), authority_.server_key(),
                             {[&connected](Peer&) { connected = true; }});
      const Smtp smtp = client(server.port(), false);
      sent = facts::testing::run<Outcome>([&]() { return smtp.submit(c.from, c.to, c.raw); });
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), SourceError(SourceError::Protocol{}));
    EXPECT_FALSE(connected);
  }
}

TEST_F(SmtpTest, ClassifiesRefusalsAndBrokenConnections) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    SourceError want;
  };
  const std::vector<Case> cases = {
      {"a refused recipient", {{"RCPT", "550 5.1.1 <bob@example.org>: user unknown\r\n"}},
       rejected(SendFailure::RecipientRefused{})},
      {"a message too large", {{"<data>", "552 5.3.4 Message size exceeds fixed limit\r\n"}},
       rejected(SendFailure::MessageTooLarge{})},
      {"relay denied", {{"RCPT", "554 5.7.1 <bob@example.org>: Relay access denied\r\n"}},
       rejected(SendFailure::server(554, "5.7.1 <bob@example.org>: Relay access denied"))},
      {"a failed sign-in", {{"AUTH", "535 5.7.8 Error: authentication failed\r\n"}},
       rejected(SendFailure::SignInNeeded{})},
      {"a sender refused in several lines",
       {{"MAIL", "553-5.7.1 Sender address rejected:\r\n553 not owned by user\r\n"}},
       rejected(SendFailure::SenderNotAllowed{})},
      {"a temporary refusal", {{"MAIL", "451 4.3.0 Temporary failure\r\n"}},
       SourceError::Refused{}},
      {"throttled", {{"<data>", "451 4.7.1 Too many messages, slow down\r\n"}},
       rejected(SendFailure::RateLimited{std::nullopt})},
      {"no common mechanism", {{"EHLO", "250-smtp.test\r\n250 AUTH CRAM-MD5\r\n"}},
       SourceError::Refused{}},
      // Before DATA the server holds no message it could deliver.
      {"dropped after the greeting", {{"<greeting>", "220 smtp.test ESMTP\r\n<close>"}}, SourceError::NotSent{}},
      {"dropped after EHLO", {{"EHLO", "<close>"}}, SourceError::NotSent{}},
      {"dropped after AUTH", {{"AUTH", "<close>"}}, SourceError::NotSent{}},
      {"dropped after MAIL", {{"MAIL", "<close>"}}, SourceError::NotSent{}},
      {"dropped after RCPT", {{"RCPT", "<close>"}}, SourceError::NotSent{}},
      {"an unreadable reply before DATA", {{"RCPT", "recipient ok\r\n"}}, SourceError::NotSent{}},
      // The server may have taken the message: never sent, never failed.
      {"dropped after the message", {{"<data>", "<close>"}}, SourceError::Uncertain{}},
      {"dropped after DATA", {{"DATA", "<close>"}}, SourceError::Uncertain{}},
      {"an unreadable final reply", {{"<data>", "queued\r\n"}}, SourceError::Uncertain{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server script;
    script.answers = c.answers;
    const auto sent = submit(script, "alice@example.org", {"bob@example.org"}, kMessage);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.want);
  }
}

TEST_F(SmtpTest, TheHandOverIsAskedJustBeforeDataAndMayWithholdTheMessage) {
  for (const bool let_go : {true, false}) {
    SCOPED_TRACE(let_go ? "let go" : "withheld");
    Server script;
    int asked = 0;
    const std::vector<std::string> to = {"bob@example.org", "carol@example.org"};
    const auto sent = against<Outcome>(script, [&](const Smtp& smtp) {
      return smtp.submit("alice@example.org", to, kMessage,
                         [&]() -> boost::asio::awaitable<bool> {
                           ++asked;
                           co_return let_go;
                         });
    });
    EXPECT_EQ(asked, 1);
    std::vector<std::string> want = {"EHLO [127.0.0.1]", "AUTH PLAIN AGJvYgBodW50ZXIy",
                                     "MAIL FROM:<alice@example.org>", "RCPT TO:<bob@example.org>",
                                     "RCPT TO:<carol@example.org>"};
    if (let_go) {
      want.insert(want.end(), {"DATA", "QUIT"});
      EXPECT_TRUE(sent) << sent.error();
      EXPECT_FALSE(script.data.empty());
    } else {
      want.push_back("QUIT");
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), SourceError(SourceError::NotSent{}));
      EXPECT_TRUE(script.data.empty());
    }
    EXPECT_EQ(script.seen, want);
  }
  // A refusal before DATA asks nothing.
  Server script;
  script.answers["RCPT"] = "550 5.1.1 <bob@example.org>: user unknown\r\n";
  int asked = 0;
  const std::vector<std::string> to = {"bob@example.org"};
  const auto sent = against<Outcome>(script, [&](const Smtp& smtp) {
    return smtp.submit("alice@example.org", to, kMessage, [&]() -> boost::asio::awaitable<bool> {
      ++asked;
      co_return true;
    });
  });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), rejected(SendFailure::RecipientRefused{}));
  EXPECT_EQ(asked, 0);
}

TEST_F(SmtpTest, AConnectionBrokenWhileTheMessageIsSentMayHaveSent) {
  // The server goes right after accepting DATA: writing the rest of a large
  // message over TLS fails on a reset connection.
  Server script;
  script.answers["DATA"] = "354 end with a dot\r\n<close>";
  const std::string large = kMessage + std::string(4 << 20, 'x') + "\r\n";
  const auto sent = submit(script, "alice@example.org", {"bob@example.org"}, large);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SourceError(SourceError::Uncertain{}));
}

// A server may check the whole message before it answers the final dot:
// the client waits for that reply far longer than for any other, but not
// for ever.
TEST_F(SmtpTest, WaitsLongerForTheReplyToTheMessage) {
  const std::vector<std::string> to = {"bob@example.org"};
  const auto submit_with = [&](Server& script, std::chrono::milliseconds timeout,
                               std::optional<std::chrono::milliseconds> final_reply) {
    ScriptedServers server(authority_.server_pem(), authority_.server_key(),
                           {[&script](Peer& p) { script.serve(p); }});
    Smtp smtp = client(server.port(), false);
    smtp.timeout = timeout;
    if (final_reply) smtp.final_reply = *final_reply;
    return facts::testing::run<Outcome>([&]() { return smtp.submit("alice@example.org", to, kMessage); });
  };
  EXPECT_EQ(client(free_port(), false).final_reply, std::chrono::minutes(10));
  {
    SCOPED_TRACE("an answer slower than the other replies may be");
    Server script;
    script.pause = std::chrono::milliseconds(2500);
    script.answers["<data>"] = "<pause>250 2.0.0 queued as 1\r\n";
    const auto sent = submit_with(script, std::chrono::milliseconds(1000), std::nullopt);
    EXPECT_TRUE(sent) << sent.error();
    EXPECT_EQ(script.seen.back(), "QUIT");
  }
  {
    SCOPED_TRACE("no answer at all");
    Server script;
    script.answers["<data>"] = "<hold>";
    const auto sent = submit_with(script, std::chrono::milliseconds(5000), std::chrono::milliseconds(300));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), SourceError(SourceError::Uncertain{}));
  }
}

TEST_F(SmtpTest, KnowsWhenNothingReachedTheServer) {
  const std::vector<std::string> to = {"bob@example.org"};
  const Smtp closed = client(free_port(), false);
  const auto refused = facts::testing::run<Outcome>(
      [&]() { return closed.submit("alice@example.org", to, kMessage); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SourceError(SourceError::NotSent{}));

  // The connection goes to the pinned address; the certificate must name
  // the host as written, which this one does not.
  Server script;
  const auto untrusted = against<Outcome>(
      script, [&](const Smtp& other) { return other.submit("alice@example.org", to, kMessage); },
      "smtp.example.org", boost::asio::ip::make_address("127.0.0.1"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), SourceError(SourceError::Tls{}));
  EXPECT_TRUE(script.seen.empty());
}

TEST_F(SmtpTest, PinnedAddressIsReachedUnderTheHostName) {
  Server script;
  const auto tested = against<Outcome>(
      script, [](const Smtp& smtp) { return smtp.test(); }, "localhost", boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_TRUE(tested) << tested.error();
}

TEST_F(SmtpTest, RefusesBytesSentBeforeTheHandshake) {
  Server script;
  script.implicit = false;
  script.answers["STARTTLS"] = "220 2.0.0 go ahead\r\n250 injected\r\n<tls>";
  const auto tested = against<Outcome>(script, [](const Smtp& smtp) { return smtp.test(); });
  ASSERT_FALSE(tested);
  EXPECT_EQ(script.seen, (std::vector<std::string>{"EHLO [127.0.0.1]", "STARTTLS"}));
}

TEST_F(SmtpTest, TestsTheConnectionAndSignIn) {
  struct Case {
    const char* name;
    bool implicit;
    std::map<std::string, std::string> answers;
    std::optional<SourceError> want;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"implicit TLS",
       true,
       {},
       std::nullopt,
       {"EHLO [127.0.0.1]", "AUTH PLAIN AGJvYgBodW50ZXIy", "NOOP", "QUIT"}},
      {"STARTTLS",
       false,
       {},
       std::nullopt,
       {"EHLO [127.0.0.1]", "STARTTLS", "EHLO [127.0.0.1]", "AUTH PLAIN AGJvYgBodW50ZXIy", "NOOP",
        "QUIT"}},
      {"LOGIN only",
       true,
       {{"EHLO", "250-smtp.test\r\n250 AUTH LOGIN\r\n"},
        {"AUTH", "334 VXNlcm5hbWU6\r\n"},
        {"YM9I", "334 UGFzc3dvcmQ6\r\n"},  // keys are upper-cased
        {"AHVUDGVYMG==", "235 2.7.0 ok\r\n"}},
       std::nullopt,
       {"EHLO [127.0.0.1]", "AUTH LOGIN", "Ym9i", "aHVudGVyMg==", "NOOP", "QUIT"}},
      {"STARTTLS not offered",
       false,
       {{"EHLO", "250-smtp.test\r\n250 AUTH PLAIN\r\n"}},
       SourceError::Refused{},
       {"EHLO [127.0.0.1]"}},
      {"a wrong password",
       true,
       {{"AUTH", "535 5.7.8 authentication failed\r\n"}},
       SourceError::Refused{},
       {"EHLO [127.0.0.1]", "AUTH PLAIN AGJvYgBodW50ZXIy"}},
      {"NOOP fails",
       true,
       {{"NOOP", "<close>"}},
       SourceError::Offline{},
       {"EHLO [127.0.0.1]", "AUTH PLAIN AGJvYgBodW50ZXIy", "NOOP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server script;
    script.implicit = c.implicit;
    script.answers = c.answers;
    const auto tested = against<Outcome>(script, [](const Smtp& smtp) { return smtp.test(); });
    if (c.want) {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error(), *c.want);
    } else {
      EXPECT_TRUE(tested) << tested.error();
    }
    EXPECT_EQ(script.seen, c.seen);
  }
}

TEST_F(SmtpTest, ReadsTheSizeLimitFromAFreshEhlo) {
  for (const bool implicit : {true, false}) {
    SCOPED_TRACE(implicit ? "implicit TLS" : "STARTTLS");
    Server script;
    script.implicit = implicit;
    using Limit = orvel_core::Result<std::optional<std::uint64_t>, SourceError>;
    const auto limit = against<Limit>(script, [](const Smtp& smtp) { return smtp.size_limit(); });
    ASSERT_TRUE(limit) << limit.error();
    EXPECT_EQ(*limit, std::optional<std::uint64_t>(1000));
    EXPECT_EQ(script.seen.back(), "QUIT");
    EXPECT_EQ(std::count(script.seen.begin(), script.seen.end(), "EHLO [127.0.0.1]"),
              implicit ? 2 : 3);
  }
  const Smtp closed = client(free_port(), false);
  using Limit = orvel_core::Result<std::optional<std::uint64_t>, SourceError>;
  const auto none = facts::testing::run<Limit>([&]() { return closed.size_limit(); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SourceError(SourceError::NotSent{}));
}

}  // namespace
}  // namespace source_imap::smtp
