// `account add microsoft` against a scripted engine: the options it reads,
// the request it makes, the address it shows, the pasted redirect it passes
// on or cancels with, and the line it ends with; and the reading of a pasted
// line.

#include "orvelctl/accounts/sign_in.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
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
