// `google-client` against a scripted engine: the word shapes it takes, the
// client it reads from a file or from an id and standard input, the command
// it asks and the lines it prints.

#include "orvelctl/accounts/google_clients.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace orvelctl::engine {
namespace google_clients_test {

namespace accounts = orvel_api::accounts;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::SecretText;
using testing::FakeLink;
using testing::words_of;

constexpr std::string_view kUsage =
    "google-client add NAME (--json FILE | --id ID --secret-stdin) [--domain DOMAIN] | list | rename CLIENT NAME | "
    "remove CLIENT | check (CLIENT | --json FILE | --id ID --secret-stdin)";

google::ReadSecret no_secret() {
  return []() -> orvel_core::Result<SecretText, std::string> {
    ADD_FAILURE() << "standard input was read";
    return orvel_core::Err(std::string("no input"));
  };
}

google::ReadSecret secret(std::string text) {
  return [text]() -> orvel_core::Result<SecretText, std::string> { return SecretText(text); };
}

class GoogleClients : public ::testing::Test {
 protected:
  // A client file of `text` in the test's folder; its path.
  std::string file(std::string text) {
    const auto p = tmp.path() / "client.json";
    std::ofstream(p) << text;
    return p.string();
  }
  orvel_testing::TempDir tmp;
};

accounts::GoogleClient client(std::string id, std::optional<std::string> domain, std::vector<std::string> names,
                              std::optional<std::string> client_id) {
  accounts::GoogleClient c;
  c.id = std::move(id);
  c.name = "Work";
  c.client_hint = "1234-abcd…wxyz";
  c.project = "1234";
  c.domain = std::move(domain);
  c.accounts = std::move(names);
  c.client_id = std::move(client_id);
  return c;
}

TEST_F(GoogleClients, WrongShapesGetTheUsage) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, std::string(kUsage)},
      {words_of({"list", "all"}), std::string(kUsage)},
      {words_of({"remove"}), std::string(kUsage)},
      {words_of({"remove", "a", "b"}), std::string(kUsage)},
      {words_of({"rename", "a"}), std::string(kUsage)},
      {words_of({"add"}), std::string(kUsage)},
      {words_of({"edit", "a"}), std::string(kUsage)},
      {words_of({"add", "work"}), "google-client add NAME (--json FILE | --id ID --secret-stdin) [--domain DOMAIN]"},
      {words_of({"add", "work", "--json"}),
       "google-client add NAME (--json FILE | --id ID --secret-stdin) [--domain DOMAIN]"},
      {words_of({"add", "work", "--id", "123"}), "--id ID needs --secret-stdin (the secret is read from standard input)"},
      {words_of({"check"}), "google-client check (CLIENT | --json FILE | --id ID --secret-stdin)"},
      {words_of({"check", "--json"}), "google-client check (CLIENT | --json FILE | --id ID --secret-stdin)"},
      {words_of({"check", "--api-base", "u"}), "google-client check (CLIENT | --json FILE | --id ID --secret-stdin)"},
  };
  for (const auto& [words, said] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    FakeLink link;
    auto r = google::clients(link, words, no_secret());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), said);
    EXPECT_TRUE(link.asked.empty());
    EXPECT_EQ(link.text(), "");
  }
}

TEST_F(GoogleClients, AddReadsTheFileOrTheSecret) {
  const std::string path = file("{\"installed\":{}}");
  {
    FakeLink link;  // the file wins and standard input is left alone; the first domain counts
    link.answers.push_back(Answer(Answer::GoogleClientAdded{client("c1", "example.com", {}, std::nullopt)}));
    auto r = google::clients(link,
                             words_of({"add", "work", "--json", path.c_str(), "--id", "123", "--secret-stdin",
                                       "--domain", "D1", "--domain", "D2", "--api-base", "https://127.0.0.1:9/"}),
                             no_secret());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(link.asked.size(), 1u);
    EXPECT_EQ(link.asked[0], cmd::Command(cmd::AddGoogleClient{
                                 "work", accounts::GoogleClientSource::Download{SecretText("{\"installed\":{}}")},
                                 std::string("D1"), std::string("https://127.0.0.1:9/")}));
    EXPECT_EQ(link.text(), "added client=c1 name=Work id=1234-abcd…wxyz project=1234 domain=example.com\n");
  }
  {
    FakeLink link;
    link.answers.push_back(Answer(Answer::GoogleClientAdded{client("c2", std::nullopt, {}, std::nullopt)}));
    auto r = google::clients(link, words_of({"add", "work", "--secret-stdin", "--id", "123"}), secret("s3cret"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(link.asked[0], cmd::Command(cmd::AddGoogleClient{
                                 "work", accounts::GoogleClientSource::Parts{"123", SecretText("s3cret")},
                                 std::nullopt, std::nullopt}));
    EXPECT_EQ(link.text(), "added client=c2 name=Work id=1234-abcd…wxyz project=1234 domain=-\n");
  }
  {
    FakeLink link;
    auto r = google::clients(link, words_of({"add", "work", "--json", (tmp.path() / "none.json").c_str()}),
                             no_secret());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("none.json"), std::string::npos);
    EXPECT_TRUE(link.asked.empty());
  }
  {
    FakeLink link;  // a file that is not UTF-8 text
    const std::string bad = file("{\"installed\":\"\xff\"}");
    auto r = google::clients(link, words_of({"add", "work", "--json", bad.c_str()}), no_secret());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), bad + ": stream did not contain valid UTF-8");
    EXPECT_TRUE(link.asked.empty());
  }
}

TEST_F(GoogleClients, WhatAnAddIsRefusedWith) {
  const std::string path = file("{}");
  accounts::GoogleClientCheck wrong;
  wrong.problem = orvel_api::provider::ClientProblem{orvel_api::provider::ClientProblem::WrongSecret{}};
  wrong.asked_google = true;
  const std::vector<std::pair<Answer, std::string>> cases = {
      {Answer(Answer::GoogleClientChecked{wrong}), "not added: problem=WrongSecret project=- asked_google=true"},
      {Answer(Answer::GoogleClientExists{"Home"}), "not added: the same client is already here as \"Home\""},
      {Answer(Answer::Configured{}), "unexpected answer Configured"},
  };
  for (const auto& [answer, said] : cases) {
    SCOPED_TRACE(said);
    FakeLink link;
    link.answers.push_back(answer);
    auto r = google::clients(link, words_of({"add", "work", "--json", path.c_str()}), no_secret());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), said);
    EXPECT_EQ(link.text(), "");
  }
}

TEST_F(GoogleClients, ListLines) {
  FakeLink link;
  auto internal = client("c2", "example.com", {"a@example.com", "b@example.com"}, "1234-x.apps.googleusercontent.com");
  internal.internal = true;
  link.answers.push_back(Answer(Answer::GoogleClients{{client("c1", std::nullopt, {}, std::nullopt), internal}}));
  ASSERT_TRUE(google::clients(link, words_of({"list"}), no_secret()));
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::ListGoogleClients{}));
  EXPECT_EQ(link.text(),
            "clients=2\n"
            "  client=c1 name=Work id=1234-abcd…wxyz project=1234 internal=false domain=- accounts= client_id=-\n"
            "  client=c2 name=Work id=1234-abcd…wxyz project=1234 internal=true domain=example.com "
            "accounts=a@example.com,b@example.com client_id=1234-x.apps.googleusercontent.com\n");
}

TEST_F(GoogleClients, RenameAndRemove) {
  {
    FakeLink link;
    link.answers.push_back(Answer(Answer::Configured{}));
    ASSERT_TRUE(google::clients(link, words_of({"rename", "c1", "Home"}), no_secret()));
    EXPECT_EQ(link.asked[0], cmd::Command(cmd::RenameGoogleClient{"c1", "Home"}));
    EXPECT_EQ(link.text(), "state=renamed\n");
  }
  {
    FakeLink link;
    link.answers.push_back(Answer(Answer::Configured{}));
    ASSERT_TRUE(google::clients(link, words_of({"remove", "c1"}), no_secret()));
    EXPECT_EQ(link.asked[0], cmd::Command(cmd::RemoveGoogleClient{"c1"}));
    EXPECT_EQ(link.text(), "state=removed\n");
  }
  {
    FakeLink link;
    link.answers.push_back(Answer(Answer::GoogleClientInUse{{"a", "b"}}));
    auto r = google::clients(link, words_of({"remove", "c1"}), no_secret());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not removed: signed in with it: a, b (move them with account move-client, or remove them)");
    EXPECT_EQ(link.text(), "");
  }
  {
    FakeLink link;  // the engine's failure is passed on
    link.answers.push_back(orvel_core::Err(std::string("engine request timed out")));
    auto r = google::clients(link, words_of({"rename", "c1", "Home"}), no_secret());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "engine request timed out");
  }
}

TEST_F(GoogleClients, CheckLines) {
  const std::string path = file("{}");
  accounts::GoogleClientCheck fine;
  fine.project = "1234";
  fine.asked_google = true;
  accounts::GoogleClientCheck typed;
  typed.problem = orvel_api::provider::ClientProblem{orvel_api::provider::ClientProblem::WrongType{"web"}};
  struct Case {
    std::vector<std::string> words;
    accounts::GoogleClientCheck check;
    cmd::CheckGoogleClient want;
    std::string line;
  };
  const std::vector<Case> cases = {
      {words_of({"-"}), fine, {accounts::ClientToCheck::Added{"-"}, std::nullopt},
       "problem=none project=1234 asked_google=true\n"},
      {words_of({"Work", "--api-base", "u"}), typed, {accounts::ClientToCheck::Added{"Work"}, std::string("u")},
       "problem=" + orvel_core::json::debug_text(*typed.problem) + " project=- asked_google=false\n"},
      {words_of({"--json", path.c_str()}), fine,
       {accounts::ClientToCheck::New{accounts::GoogleClientSource::Download{SecretText("{}")}}, std::nullopt},
       "problem=none project=1234 asked_google=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.answers.push_back(Answer(Answer::GoogleClientChecked{c.check}));
    auto words = c.words;
    words.insert(words.begin(), "check");
    auto r = google::clients(link, words, no_secret());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(link.asked[0], cmd::Command(c.want));
    EXPECT_EQ(link.text(), c.line);
  }
  FakeLink link;  // an id with the secret from standard input
  link.answers.push_back(Answer(Answer::Configured{}));
  ASSERT_TRUE(google::clients(link, words_of({"check", "--id", "123", "--secret-stdin"}), secret("s")));
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::CheckGoogleClient{
                               accounts::ClientToCheck::New{accounts::GoogleClientSource::Parts{"123", SecretText("s")}},
                               std::nullopt}));
  EXPECT_EQ(link.text(), "");
}

// The secret through a pipe: white space at both ends is dropped.
TEST(GoogleClientSecret, TrimmedAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  GOCSPX-abc\n", "GOCSPX-abc"},
      {"\tin side \r\n\n", "in side"},
      {std::string(10000, 'x') + "\n", std::string(10000, 'x')},
      {"", ""},
  };
  for (const auto& [input, want] : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto got = google::secret_from(fds[0]);
    ::close(fds[0]);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->expose(), want);
  }
}

}  // namespace google_clients_test
}  // namespace orvelctl::engine
