// `account add microsoft` against a scripted engine: the options it reads,
// the request it makes, the address it shows, the pasted redirect it passes
// on or cancels with, and the line it ends with; and the reading of a pasted
// line.

#include "orvelctl/accounts/sign_in.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <tuple>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/providers.hpp"
#include "orvelctl/accounts/imap.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace orvelctl::engine {
namespace sign_in_test {

namespace accounts = orvel_api::accounts;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_core::SecretText;
using testing::failed_reply;
using testing::FakeLink;
using testing::reply;
using testing::words_of;

// Fails the test when the command reads a pasted address.
google::ReadRedirect no_paste() {
  return []() -> orvel_core::Result<SecretText, std::string> {
    ADD_FAILURE() << "a pasted address was read";
    return orvel_core::Err(std::string("no paste"));
  };
}

google::ReadRedirect pasting(std::string text) {
  return [text]() -> orvel_core::Result<SecretText, std::string> { return SecretText(text); };
}

Event sign_in_step(std::uint64_t request, std::string url, bool paste) {
  return Event::SignIn{std::move(url), request, paste};
}

accounts::MicrosoftInput submitted_input(const FakeLink& link) {
  EXPECT_FALSE(link.submitted.empty());
  if (link.submitted.empty()) return {};
  const auto* add = std::get_if<cmd::Add>(&link.submitted[0].v);
  EXPECT_TRUE(add);
  if (!add) return {};
  const auto* ms = std::get_if<accounts::AccountInput::Microsoft>(&add->value.v);
  EXPECT_TRUE(ms);
  return ms ? ms->value : accounts::MicrosoftInput{};
}

TEST(MicrosoftSignIn, TheOptionsBecomeTheRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    accounts::MicrosoftInput want;
  };
  accounts::MicrosoftInput plain;
  plain.name = "B";
  accounts::MicrosoftInput own;
  own.name = "A";
  own.client = accounts::MicrosoftClient::Own{"app-id", "common"};
  own.paste = true;
  accounts::MicrosoftInput servers;
  servers.name = "A";
  servers.client = accounts::MicrosoftClient::Own{"app-id", "contoso"};
  servers.imap = accounts::HostPort("[::1]", 993);
  servers.smtp = accounts::HostPort("h", 587);
  servers.authority = "https://login.example";
  servers.test_ca = "--paste";
  const std::vector<Case> cases = {
      {"a later name wins", words_of({"--name", "A", "--name", "B"}), plain},
      {"own registration, pasted", words_of({"--paste", "--name", "A", "--app", "app-id", "--paste"}), own},
      {"servers", words_of({"--name", "A", "--app", "app-id", "--tenant", "contoso", "--imap", "[::1]:993", "--smtp",
                            "h:+587", "--authority", "https://login.example", "--test-ca", "--paste"}),
       servers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.events.push_back(reply(100, Answer(Answer::Connected{})));
    std::ostringstream err;
    ASSERT_TRUE(google::microsoft(link, c.words, no_paste(), err));
    EXPECT_EQ(submitted_input(link), c.want);
    EXPECT_EQ(link.text(), "account=" + c.want.name + " saved=true answer=Connected\n");
  }
}

TEST(MicrosoftSignIn, WhatIsRefusedBeforeAnythingIsAsked) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "account name required"},
      {words_of({"--app", "x"}), "account name required"},
      {words_of({"--name", "A", "--tenant", "T"}), "--tenant goes with --app"},
      {words_of({"--name", "A", "--imap", "host"}), "HOST:PORT"},
      {words_of({"--name", "A", "--imap", "h:"}), "HOST:PORT"},
      {words_of({"--name", "A", "--smtp", "h:65536"}), "HOST:PORT"},
      {words_of({"--name", "A", "--smtp", "h:++1"}), "HOST:PORT"},
      {words_of({"--name"}), "option value required"},
      {words_of({"--name", "A", "--fast"}),
       "--fast isn't an option: account add microsoft --name N [--app ID [--tenant T]] [--paste]"},
  };
  for (const auto& [words, said] : cases) {
    SCOPED_TRACE(said);
    FakeLink link;
    std::ostringstream err;
    auto r = google::microsoft(link, words, no_paste(), err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), said);
    EXPECT_TRUE(link.submitted.empty());
  }
}

TEST(MicrosoftSignIn, TheAddressIsShownAndTheBrowserAwaited) {
  FakeLink link;
  link.events.push_back(sign_in_step(7, "https://elsewhere", false));  // another request's
  link.events.push_back(sign_in_step(100, "https://login.example/authorize?x=1", false));
  link.events.push_back(reply(3, Answer(Answer::Connected{})));  // another request's
  link.events.push_back(reply(100, Answer(Answer::ConnectedReadOnly{})));
  std::ostringstream err;
  ASSERT_TRUE(google::microsoft(link, words_of({"--name", "a\"b"}), no_paste(), err));
  EXPECT_EQ(link.text(),
            "Open this URL in your browser:\nhttps://login.example/authorize?x=1\n"
            "account=a\\\"b saved=false answer=ConnectedReadOnly\n");
  EXPECT_EQ(err.str(), "Waiting for Microsoft to send the browser back.\n");
}

TEST(MicrosoftSignIn, APastedAddressIsPassedOnAndAnEmptyOneCancels) {
  {
    FakeLink link;
    link.events.push_back(sign_in_step(100, "https://login.example/a", true));
    link.events.push_back(reply(101, Answer(Answer::RedirectReceived{})));
    link.events.push_back(reply(100, Answer(Answer::Connected{})));
    std::ostringstream err;
    ASSERT_TRUE(google::microsoft(link, words_of({"--name", "A", "--paste"}), pasting("http://localhost:1/?code=c"),
                                  err));
    ASSERT_EQ(link.submitted.size(), 2u);
    const auto* passed = std::get_if<cmd::GoogleRedirect>(&link.submitted[1].v);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->request, 100u);
    EXPECT_EQ(passed->url.expose(), "http://localhost:1/?code=c");
    EXPECT_EQ(err.str(), "Paste the complete redirected URL here to finish signing in.\n");
    EXPECT_EQ(link.text().find("code=c"), std::string::npos);
  }
  {
    FakeLink link;
    link.events.push_back(sign_in_step(100, "https://login.example/a", true));
    link.events.push_back(failed_reply(100, Fault(Fault::Stale{})));
    link.events.push_back(reply(101, Answer(Answer::Configured{})));
    std::ostringstream err;
    ASSERT_TRUE(google::microsoft(link, words_of({"--name", "A", "--paste"}), pasting(""), err));
    ASSERT_EQ(link.submitted.size(), 2u);
    EXPECT_EQ(link.submitted[1], cmd::Command(cmd::CancelGoogle{100}));
    EXPECT_EQ(link.text(), "Open this URL in your browser:\nhttps://login.example/a\ncancelled=true saved=false\n");
  }
  {
    FakeLink link;  // the cancel meets an answer where the sign-in's end was due
    link.events.push_back(sign_in_step(100, "https://login.example/a", true));
    link.events.push_back(reply(100, Answer(Answer::Connected{})));
    std::ostringstream err;
    auto r = google::microsoft(link, words_of({"--name", "A"}), pasting(""), err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unexpected cancelled request reply");
  }
}

TEST(MicrosoftSignIn, HowARunEndsWithoutAnAnswer) {
  {
    FakeLink link;
    link.events.push_back(failed_reply(100, Fault(Fault::AuthRequired{})));
    std::ostringstream err;
    auto r = google::microsoft(link, words_of({"--name", "A"}), no_paste(), err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Fault(Fault::AuthRequired{}).message());
  }
  {
    FakeLink link;  // no events: the wait runs out
    std::ostringstream err;
    auto r = google::microsoft(link, words_of({"--name", "A"}), no_paste(), err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sign-in did not complete");
  }
  {
    FakeLink link;
    link.events.push_back(Event(Event::Stopped{}));
    std::ostringstream err;
    auto r = google::microsoft(link, words_of({"--name", "A"}), no_paste(), err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sign-in did not complete");
  }
  {
    FakeLink link;
    link.refuse = std::pair<std::size_t, Fault>(0, Fault(Fault::Closed{}));
    std::ostringstream err;
    auto r = google::microsoft(link, words_of({"--name", "A"}), no_paste(), err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Fault(Fault::Closed{}).message());
  }
}

// A pasted line through a pipe: its line feed counts towards the limit.
TEST(PastedLine, TheLineFeedCountsAndLineEndsAreRemoved) {
  struct Case {
    std::string input;
    std::optional<std::string> got;  // none: "callback too long"
  };
  const std::vector<Case> cases = {
      {std::string(8191, 'a') + "\n", std::string(8191, 'a')},
      {std::string(8192, 'a') + "\n", std::nullopt},
      {"http://x/?code=1\r\r\nrest", "http://x/?code=1"},
      {"\n", ""},
      {"no line feed", "no line feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    auto line = imap::pasted_line(fds[0], "unused: ");
    ::close(fds[0]);
    if (c.got) {
      ASSERT_TRUE(line) << line.error();
      EXPECT_EQ(line->expose(), *c.got);
    } else {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error(), "callback too long");
    }
  }
}

}  // namespace sign_in_test
}  // namespace orvelctl::engine

namespace orvelctl::engine {
namespace google_sign_in_test {

namespace accounts = orvel_api::accounts;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_core::SecretText;
using testing::failed_reply;
using testing::FakeLink;
using testing::reply;
using testing::words_of;

google::ReadRedirect no_paste() {
  return []() -> orvel_core::Result<SecretText, std::string> {
    ADD_FAILURE() << "a pasted address was read";
    return orvel_core::Err(std::string("no paste"));
  };
}

google::ReadRedirect pasting(std::string text) {
  return [text]() -> orvel_core::Result<SecretText, std::string> { return SecretText(text); };
}

Event sign_in_step(std::uint64_t request, std::string url, bool paste) {
  return Event::SignIn{std::move(url), request, paste};
}

struct Run {
  orvel_core::Result<void, std::string> result;
  std::string err;
};

Run run(FakeLink& link, bool add, std::vector<std::string> words,
        google::SignInFlow flow = google::SignInFlow::Interactive, google::ReadRedirect read = no_paste()) {
  std::ostringstream err;
  auto r = google::auth(link, add, words, flow, read, err);
  return {std::move(r), err.str()};
}

cmd::Command google_add(std::string name, std::string config, bool paste = false) {
  return cmd::Add{accounts::AccountInput(
      accounts::AccountInput::Google{accounts::GoogleInput{std::move(name), std::move(config), std::nullopt, paste}})};
}

TEST(GoogleSignIn, WhatIsRefusedBeforeAnythingIsAsked) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "--access read-only|modify"},
      {words_of({"--name", "A", "--paste"}), "--access read-only|modify"},
      {words_of({"--name", "A", "--access", "readonly"}), "--access read-only|modify"},
      {words_of({"--oauth-config", "--x"}), "missing Google option"},
      {words_of({"--name", "A", "--access"}), "missing Google option"},
      {words_of({"--name", "", "--access", "read-only"}), "missing Google option"},
      {words_of({"--name"}), "missing Google option"},
      {words_of({"--paste", "--paste"}), "unknown Google option"},
      {words_of({"--name", "A", "--name", "B"}), "duplicate Google option"},
      {words_of({"--name", "A", "--Access", "modify"}), "unknown Google option"},
      {words_of({"--access", "read-only", "--oauth-config", "f"}), "account name required"},
      {words_of({"--name", "A", "--access", "read-only"}), "OAuth config path required"},
  };
  for (const auto& [words, said] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    FakeLink link;
    auto r = run(link, true, words);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), said);
    EXPECT_TRUE(link.submitted.empty());
    EXPECT_EQ(link.text(), "");
  }
  FakeLink link;
  auto r = run(link, false, words_of({"--name", "A", "--access", "modify"}));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "upgrade requires an existing account");
  EXPECT_TRUE(link.submitted.empty());
}

TEST(GoogleSignIn, TheOptionsBecomeTheCommand) {
  struct Case {
    const char* name;
    bool add;
    std::vector<std::string> words;
    cmd::Command want;
    std::string line;
  };
  auto client_input = [](bool add, std::string client, std::optional<std::string> api, bool paste) -> cmd::Command {
    accounts::AccountInput input(
        accounts::AccountInput::GoogleClient{accounts::GoogleClientInput{"A", std::move(client), std::move(api), paste}});
    if (add) return cmd::Add{std::move(input)};
    return cmd::Test{std::move(input)};
  };
  const std::vector<Case> cases = {
      {"a configuration file", true, words_of({"--name", "A", "--access", "read-only", "--oauth-config", "f.env"}),
       google_add("A", "f.env"), "account=A read_only=false saved=true\n"},
      {"a name that looks like an option", true,
       words_of({"--name", "--x", "--access", "read-only", "--oauth-config", "F"}), google_add("--x", "F"),
       "account=--x read_only=false saved=true\n"},
      {"a hyphen as the path, pasted, fixture", true,
       words_of({"--fixture", "--oauth-config", "-", "--paste", "--access", "read-only", "--name", "A"}),
       google_add("A", "-", true), "account=A read_only=false saved=true\n"},
      {"tested", false,
       words_of({"--name", "A", "--access", "read-only", "--oauth-config", "f", "--api-base", "https://127.0.0.1:1/"}),
       cmd::Test{accounts::AccountInput(accounts::AccountInput::Google{
           accounts::GoogleInput{"A", "f", std::string("https://127.0.0.1:1/"), false}})},
       "account=A read_only=true saved=false\n"},
      {"a client, any access", true, words_of({"--client", "C", "--name", "A", "--access", "bogus"}),
       client_input(true, "C", std::nullopt, false), "account=A read_only=false saved=true\n"},
      {"a client tested, pasted", false, words_of({"--client", "C", "--name", "A", "--paste", "--api-base", "u"}),
       client_input(false, "C", "u", true), "account=A read_only=true saved=false\n"},
      {"moved to a client", true, words_of({"--name", "A", "--move", "--client", "C", "--paste"}),
       cmd::MoveGoogleAccount{"A", "C", true}, "account=A read_only=false saved=true\n"},
      {"an upgrade", true, words_of({"--name", "A", "--access", "modify", "--move"}),
       cmd::AuthorizeGoogleModify{"A", false}, "account=A read_only=false saved=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.events.push_back(reply(100, Answer(Answer::Connected{})));
    auto r = run(link, c.add, c.words);
    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_EQ(link.submitted.size(), 1u);
    EXPECT_EQ(link.submitted[0], c.want);
    EXPECT_EQ(link.watched_at, std::optional<std::size_t>(0));  // taken before the command went
    EXPECT_EQ(link.text(), c.line);
  }
}

TEST(GoogleSignIn, TheAddressIsShownAndTheResultPrinted) {
  FakeLink link;
  link.events.push_back(sign_in_step(7, "https://elsewhere", false));
  link.events.push_back(sign_in_step(100, "https://accounts.google.com/o/oauth2/v2/auth?x=1", false));
  link.events.push_back(reply(3, Answer(Answer::Connected{})));
  link.events.push_back(reply(100, Answer(Answer::ConnectedReadOnly{})));
  link.progress.push_back({7, accounts::SignInStage::Finishing});
  link.progress.push_back({100, accounts::SignInStage::Finishing});
  auto r = run(link, true, words_of({"--name", "a\"b\n", "--access", "modify"}));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(link.text(),
            "Open this URL in your browser:\nhttps://accounts.google.com/o/oauth2/v2/auth?x=1\n"
            "account=a\\\"b\\n read_only=true saved=true\n");
  EXPECT_EQ(r.err, "Waiting for the registered loopback callback.\nFinishing sign-in.\n");
}

TEST(GoogleSignIn, APastedAddressIsPassedOnAndAnEmptyOneCancels) {
  const auto words = words_of({"--name", "A", "--access", "read-only", "--oauth-config", "f", "--paste"});
  {
    FakeLink link;
    link.events.push_back(sign_in_step(100, "https://accounts.google.com/a", true));
    link.events.push_back(reply(101, Answer(Answer::RedirectReceived{})));
    link.events.push_back(reply(100, Answer(Answer::Connected{})));
    auto r = run(link, true, words, google::SignInFlow::Interactive, pasting("http://127.0.0.1:1/?code=c"));
    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_EQ(link.submitted.size(), 2u);
    const auto* passed = std::get_if<cmd::GoogleRedirect>(&link.submitted[1].v);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->request, 100u);
    EXPECT_EQ(passed->url.expose(), "http://127.0.0.1:1/?code=c");
    EXPECT_EQ(r.err, "Paste the complete redirected URL here to finish signing in.\n");
    EXPECT_EQ(link.text().find("code=c"), std::string::npos);
  }
  {
    FakeLink link;
    link.events.push_back(sign_in_step(100, "https://accounts.google.com/a", true));
    link.events.push_back(reply(101, Answer(Answer::Configured{})));  // the cancel first
    link.events.push_back(failed_reply(100, Fault(Fault::Stale{})));
    auto r = run(link, true, words, google::SignInFlow::Interactive, pasting(""));
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(link.submitted.back(), cmd::Command(cmd::CancelGoogle{100}));
    EXPECT_EQ(link.text(),
              "Open this URL in your browser:\nhttps://accounts.google.com/a\ncancelled=true saved=false\n");
  }
}

TEST(GoogleSignIn, AnotherAddressIsKeptOnlyWhenAsked) {
  const auto words = words_of({"--name", "A", "--access", "read-only", "--oauth-config", "f"});
  {
    FakeLink link;
    link.events.push_back(reply(100, Answer(Answer::SignedInAs{55, "b@example.com", "a@example.com"})));
    link.answers.push_back(Answer(Answer::Configured{}));
    auto r = run(link, true, words);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), "signed in as b@example.com, not a@example.com: nothing saved (--keep-other keeps it)");
    ASSERT_EQ(link.asked.size(), 1u);
    EXPECT_EQ(link.asked[0], cmd::Command(cmd::CancelGoogle{55}));
    EXPECT_EQ(link.text(), "signed_in_as=b@example.com asked=a@example.com kept=false\n");
  }
  {
    FakeLink link;
    link.events.push_back(reply(100, Answer(Answer::SignedInAs{55, "b@example.com", "a@example.com"})));
    link.answers.push_back(Answer(Answer::ConnectedReadOnly{}));
    auto kept = words;
    kept.push_back("--keep-other");
    auto r = run(link, true, kept);
    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_EQ(link.asked.size(), 1u);
    EXPECT_EQ(link.asked[0], cmd::Command(cmd::KeepSignIn{55}));
    EXPECT_EQ(link.text(),
              "signed_in_as=b@example.com asked=a@example.com kept=true\naccount=A read_only=true saved=true\n");
  }
}

TEST(GoogleSignIn, CancelFlows) {
  const auto words = words_of({"--name", "A", "--access", "read-only", "--oauth-config", "f"});
  {
    FakeLink link;  // at once: no event is awaited before the cancel
    link.events.push_back(failed_reply(100, Fault(Fault::Stale{})));
    link.events.push_back(reply(101, Answer(Answer::Configured{})));
    auto r = run(link, false, words, google::SignInFlow::CancelAtOnce);
    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_EQ(link.submitted.size(), 2u);
    EXPECT_EQ(link.submitted[1], cmd::Command(cmd::CancelGoogle{100}));
    EXPECT_EQ(link.text(), "");
  }
  {
    FakeLink link;  // at the address: nothing is shown
    link.events.push_back(sign_in_step(100, "https://accounts.google.com/a", false));
    link.events.push_back(reply(101, Answer(Answer::Configured{})));
    link.events.push_back(failed_reply(100, Fault(Fault::Stale{})));
    auto r = run(link, false, words, google::SignInFlow::CancelAtUrl);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(link.submitted.back(), cmd::Command(cmd::CancelGoogle{100}));
    EXPECT_EQ(link.text(), "");
    EXPECT_EQ(r.err, "");
  }
  struct Bad {
    std::vector<std::optional<Event>> events;
    std::string said;
  };
  const std::vector<Bad> bad = {
      {{reply(100, Answer(Answer::Connected{}))}, "unexpected cancelled request reply"},
      {{failed_reply(100, Fault(Fault::AuthRequired{}))}, "unexpected cancelled request reply"},
      {{failed_reply(100, Fault(Fault::Stale{})), failed_reply(101, Fault(Fault::Closed{}))},
       Fault(Fault::Closed{}).message()},
      {{failed_reply(100, Fault(Fault::Stale{}))}, "cancel did not finish"},
      {{Event(Event::Stopped{})}, "cancel did not finish"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.said);
    FakeLink link;
    link.events.assign(b.events.begin(), b.events.end());
    auto r = run(link, false, words, google::SignInFlow::CancelAtOnce);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), b.said);
  }
}

TEST(GoogleSignIn, HowARunEndsWithoutAnAnswer) {
  const auto words = words_of({"--name", "A", "--access", "read-only", "--oauth-config", "f"});
  const std::vector<std::pair<std::vector<std::optional<Event>>, std::string>> cases = {
      {{failed_reply(100, Fault(Fault::AuthRequired{}))}, Fault(Fault::AuthRequired{}).message()},
      {{}, "sign-in did not complete"},
      {{Event(Event::Stopped{})}, "sign-in did not complete"},
  };
  for (const auto& [events, said] : cases) {
    SCOPED_TRACE(said);
    FakeLink link;
    link.events.assign(events.begin(), events.end());
    auto r = run(link, true, words);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), said);
  }
  FakeLink link;
  link.refuse = std::pair<std::size_t, Fault>(0, Fault(Fault::Closed{}));
  auto r = run(link, true, words);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), Fault(Fault::Closed{}).message());
}

// Google sign-in is not offered here (TOVRA_GOOGLE_SIGN_IN is not 1 in the
// tests' environment).
TEST(GoogleSignIn, ANewAccountIsSentToAnAppPassword) {
  if (orvel_api::provider::google_sign_in_offered()) GTEST_SKIP() << "Google sign-in is offered here";
  auto directory = [] {
    accounts::DirectoryPage d;
    for (const auto& [id, name, kind] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"g1", "Work", "google"}, {"i1", "Mail", "imap"}}) {
      accounts::Account a;
      a.info.id = id;
      a.info.name = name;
      a.info.kind = kind;
      d.accounts.push_back(std::move(a));
    }
    return d;
  }();
  struct Case {
    std::vector<std::string> words;
    bool allowed;
    bool asked;  // the directory
  };
  const std::vector<Case> cases = {
      {words_of({"--name", "Work", "--access", "read-only"}), true, true},
      {words_of({"--name", "g1"}), true, true},
      {words_of({"--name", "Mail"}), false, true},
      {words_of({"--name", "New"}), false, true},
      {words_of({"--name"}), false, true},
      {{}, false, true},
      {words_of({"--name", "New", "--access", "modify"}), true, false},
      {words_of({"--move", "--name", "New"}), true, false},
      {words_of({"--access", "--name", "modify"}), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.directory_page = directory;
    auto r = google::app_password_instead(link, c.words);
    EXPECT_EQ(static_cast<bool>(r), c.allowed);
    EXPECT_EQ(link.directories, c.asked ? 1 : 0);
    if (!c.allowed && !r)
      EXPECT_EQ(r.error(),
                "Google sign-in is off for new accounts. Add Gmail or Google Workspace with an app password instead: "
                "make one at https://myaccount.google.com/apppasswords (it needs 2-Step Verification; at work or "
                "school the admin may have turned app passwords off), then\n"
                "  orvelctl account add imap --name NAME --host imap.gmail.com --port 993 --tls implicit --user "
                "ADDRESS --address ADDRESS --smtp smtp.gmail.com:465 --read-only\n"
                "with the app password on standard input. TOVRA_GOOGLE_SIGN_IN=1 offers Google sign-in again.");
  }
  FakeLink link;  // no directory
  auto r = google::app_password_instead(link, words_of({"--name", "Work"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid directory reply");
}

}  // namespace google_sign_in_test
}  // namespace orvelctl::engine
