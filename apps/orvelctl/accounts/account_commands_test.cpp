// The account commands and the IMAP set-up forms against scripted answers,
// and the commands the owner answers for real on a synced demonstration
// profile. The IMAP test and add over the wire need a server; here the
// engine's side is scripted.

#include "orvelctl/accounts/account_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "orvel_api/command/accounts.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_platform/secrets.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/env_var.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/accounts/imap.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace account_commands_test {

namespace cmd = orvel_api::command;
namespace accounts = orvel_api::accounts;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_core::SecretText;
using testing::FakeLink;
using testing::main_with;
using testing::words_of;

const std::string kUsageText(kUsage);

std::string outcome(const Outcome& o) {
  return o ? std::string() : o.error();
}

// A password source that hands out `text` and counts its readings.
struct Typed {
  std::string text = "s3cret";
  int reads = 0;
  ReadPassword source() {
    return [this]() -> orvel_core::Result<SecretText, std::string> {
      ++reads;
      return SecretText(text);
    };
  }
};

accounts::Account account(std::string id, std::string name, std::string kind = "imap") {
  accounts::Account a;
  a.info.id = std::move(id);
  a.info.name = std::move(name);
  a.info.kind = std::move(kind);
  return a;
}

TEST(AccountCommands, SendTheWordsAsTheyAreAndPrintOnAnyAnswer) {
  using Run = Outcome (*)(Link&, Words);
  struct Case {
    std::vector<std::string> words;
    Run run;
    std::optional<cmd::Command> sent;  // none: fails before anything is sent
    std::string line;
  };
  const std::vector<Case> cases = {
      {words_of({"account", "rename", "nobody", "New name"}), account_rename,
       cmd::RenameAccount{"nobody", "New name"}, "state=renamed\n"},
      {words_of({"account", "read-only", "G"}), account_read_only, cmd::DisableGoogleWrites{"G"},
       "state=read-only\n"},
      {words_of({"account", "remove", "Work"}), account_remove, cmd::Remove{"Work"}, "removed Work\n"},
      // The name is escaped as in the debug form, without its quotes.
      {words_of({"account", "remove", "say \"hi\"\\\n"}), account_remove,
       cmd::Remove{"say \"hi\"\\\n"}, "removed say \\\"hi\\\"\\\\\\n\n"},
      {words_of({"account", "identity", "I", "--address", "me@x.example", "--identity-name", "Me Too"}),
       account_identity, cmd::SetImapIdentity{"I", accounts::MailIdentity{"Me Too", "me@x.example"}},
       "identity_saved=true\n"},
      // Swapped or partial options are not the setting form.
      {words_of({"account", "identity", "I", "--identity-name", "Me", "--address", "me@x.example"}),
       account_identity, std::nullopt, ""},
      {words_of({"account", "identity", "I", "--address", "me@x.example"}), account_identity,
       std::nullopt, ""},
      {words_of({"account", "rename", "A"}), account_rename, std::nullopt, ""},
      {words_of({"account", "remove", "A", "B"}), account_remove, std::nullopt, ""},
      {words_of({"account", "read-only"}), account_read_only, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    // Whatever kind the engine answers with, the line is printed.
    link.answers.push_back(Answer(Answer::Count{0}));
    EXPECT_EQ(outcome(c.run(link, c.words)), c.sent ? "" : kUsageText);
    ASSERT_EQ(link.asked.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(link.text(), c.line);
    if (c.sent) {
      EXPECT_EQ(link.asked[0], *c.sent);
    }
    EXPECT_EQ(link.directories, 0);
  }
  // A refused request is the command's error, and nothing is printed.
  FakeLink link;
  link.answers.push_back(orvel_core::Err(Fault(Fault::Invalid{}).message()));
  EXPECT_EQ(outcome(account_rename(link, words_of({"account", "rename", "A", "B"}))),
            Fault(Fault::Invalid{}).message());
  EXPECT_EQ(link.text(), "");
}

TEST(AccountCommands, AnEngineThatNeverAnswersEndsWithTheTimeOut) {
  FakeLink link;  // no answers, no events: every wait runs out
  EXPECT_EQ(outcome(account_remove(link, words_of({"account", "remove", "A"}))),
            "engine request timed out");
  EXPECT_EQ(link.text(), "");
  Typed typed;
  std::ostringstream err;
  EXPECT_EQ(outcome(account_imap(link,
                                 words_of({"account", "test", "imap", "--name", "N", "--host", "h",
                                           "--port", "993", "--tls", "implicit", "--user", "u",
                                           "--read-only"}),
                                 "/nonexistent", typed.source(), err)),
            "engine request timed out");
  EXPECT_EQ(link.submitted.size(), 1u);
  EXPECT_EQ(err.str(), "");  // no fault came, so no error line
  EXPECT_EQ(link.text(), "");
}

TEST(AccountIdentity, ShowsTheFirstMatchInDirectoryOrder) {
  orvel_api::accounts::DirectoryPage page;
  page.accounts = {account("a1", "Work"), account("a2", "a1"), account("a3", "Home")};
  page.accounts[0].info.owner = "Ann \"A\" Lee";
  page.accounts[0].info.address = "ann@work.example";
  page.accounts[0].last_synced_ms = 1700000000123;
  page.accounts[2].info.owner = "Ann";
  struct Case {
    std::string word, outcome, text;
  };
  const std::string first =
      "display=\"Work\" identity=\"Ann \\\"A\\\" Lee\" address=Some(\"ann@work.example\") "
      "last_synced_ms=Some(1700000000123)\n";
  const std::vector<Case> cases = {
      {"a1", "", first},  // by id, before a later account of that name
      {"Work", "", first},
      {"a3", "", "display=\"Home\" identity=\"Ann\" address=None last_synced_ms=None\n"},
      {"work", "unknown account", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    FakeLink link;
    link.directory_page = page;
    EXPECT_EQ(outcome(account_identity(link, words_of({"account", "identity", c.word.c_str()}))),
              c.outcome);
    EXPECT_EQ(link.text(), c.text);
    EXPECT_TRUE(link.asked.empty());
  }
  FakeLink link;
  EXPECT_EQ(outcome(account_identity(link, words_of({"account", "identity", "a1"}))),
            "invalid directory reply");
}

TEST(AccountPassword, ReadsBeforeSendingAndNeverShowsThePassword) {
  struct Case {
    std::string input;  // standard input, read to its end
    std::string outcome;
    std::string sent;  // the password sent, when one is
  };
  const std::vector<Case> cases = {
      {"hunter2\n", "", "hunter2"},
      {"hunter2\r\n", "", "hunter2"},
      {"hunter2", "", "hunter2"},
      {"", "invalid password length or input", ""},
      {"\n", "invalid password length or input", ""},
      {"one\ntwo\n", "invalid password length or input", ""},
      {std::string(4097, 'p'), "invalid password length or input", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    FakeLink link;
    link.answers.push_back(Answer(Answer::Count{1}));
    const int fd = fds[0];
    const auto got = account_password(link, words_of({"account", "password", "I"}),
                                      [fd] { return orvelctl::imap::password_from(fd); });
    ::close(fd);
    EXPECT_EQ(outcome(got), c.outcome);
    if (!c.outcome.empty()) {
      EXPECT_TRUE(link.asked.empty());
      EXPECT_EQ(link.text(), "");
      continue;
    }
    ASSERT_EQ(link.asked.size(), 1u);
    EXPECT_EQ(link.asked[0], cmd::Command(cmd::SetImapPassword{"I", SecretText(c.sent)}));
    EXPECT_EQ(link.text(), "verified=true password_replaced=true\n");
    // The debug form of the request hides it.
    EXPECT_EQ(orvel_core::json::debug_text(std::get<cmd::SetImapPassword>(link.asked[0].v)).find(c.sent),
              std::string::npos);
  }
}

TEST(AccountAdopt, PrintsEachGoogleAccountsAdoptionState) {
  orvel_api::accounts::DirectoryPage page;
  page.accounts = {account("g1", "Plain", "google"), account("i1", "Imap"),
                   account("g2", "Done", "google"), account("g3", "Held", "google"),
                   account("g4", "Retry", "google")};
  page.accounts[2].google_client = "c-7";
  page.accounts[3].client_adoption = accounts::ClientAdoption{false, "consent missing", 3};
  page.accounts[4].client_adoption = accounts::ClientAdoption{false, std::nullopt, 1};
  page.accounts[4].google_client = "c-8";
  FakeLink link;
  link.answers.push_back(Answer(Answer::Count{0}));
  link.directory_page = page;
  ASSERT_EQ(outcome(account_adopt(link, words_of({"account", "adopt"}), AdoptPace{})), "");
  ASSERT_EQ(link.asked.size(), 1u);
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::AdoptClients{}));
  EXPECT_EQ(link.directories, 1);
  EXPECT_EQ(link.text(),
            "account=Plain client=None adoption=none reason=- tries=0\n"
            "account=Done client=Some(\"c-7\") adoption=done reason=- tries=0\n"
            "account=Held client=None adoption=held reason=consent missing tries=3\n"
            "account=Retry client=Some(\"c-8\") adoption=held reason=- tries=1\n");

  // No Google account: nothing, and success.
  FakeLink none;
  none.answers.push_back(Answer(Answer::Count{0}));
  orvel_api::accounts::DirectoryPage imap_only;
  imap_only.accounts = {account("i1", "Imap")};
  none.directory_page = imap_only;
  EXPECT_EQ(outcome(account_adopt(none, words_of({"account", "adopt"}), AdoptPace{})), "");
  EXPECT_EQ(none.text(), "");

  // A failed AdoptClients asks nothing more.
  FakeLink refused;
  refused.answers.push_back(orvel_core::Err(std::string("engine request timed out")));
  refused.directory_page = page;
  EXPECT_EQ(outcome(account_adopt(refused, words_of({"account", "adopt"}), AdoptPace{})),
            "engine request timed out");
  EXPECT_EQ(refused.directories, 0);
}

TEST(AccountAdopt, AsksAgainWhileTryingUntilTheDeadline) {
  orvel_api::accounts::DirectoryPage page;
  page.accounts = {account("g1", "Busy", "google")};
  page.accounts[0].client_adoption = accounts::ClientAdoption{true, std::nullopt, 2};
  FakeLink link;
  link.answers.push_back(Answer(Answer::Count{0}));
  link.directory_page = page;
  const AdoptPace pace{std::chrono::milliseconds(60), std::chrono::milliseconds(10)};
  ASSERT_EQ(outcome(account_adopt(link, words_of({"account", "adopt"}), pace)), "");
  // Asked until the deadline passed, then printed as it stood.
  EXPECT_GE(link.directories, 3);
  EXPECT_EQ(link.text(), "account=Busy client=None adoption=trying reason=- tries=2\n");
}

TEST(AccountAdoptNow, HeldIsALineAndTheCommandStillSucceeds) {
  orvel_api::accounts::DirectoryPage page;
  page.accounts = {account("g1", "Work", "google"), account("g2", "g1", "google")};
  struct Case {
    std::string word;
    std::optional<FakeLink::Result> answer;  // none: nothing is sent
    std::string outcome, text;
  };
  const std::vector<Case> cases = {
      {"Work", FakeLink::Result(Answer(Answer::Count{0})), "", "adoption=done\n"},
      {"g1", FakeLink::Result(orvel_core::Err(Fault(Fault::Offline{}).message())), "",
       "adoption=held why=" + Fault(Fault::Offline{}).message() + "\n"},
      {"g1", std::nullopt, "", "adoption=held why=engine request timed out\n"},
      {"nobody", std::nullopt, "unknown account", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.text);
    FakeLink link;
    link.directory_page = page;
    if (c.answer) link.answers.push_back(*c.answer);
    EXPECT_EQ(outcome(account_adopt_now(link, words_of({"account", "adopt-now", c.word.c_str()}))),
              c.outcome);
    EXPECT_EQ(link.text(), c.text);
    if (c.outcome.empty()) {
      ASSERT_EQ(link.asked.size(), 1u);
      // Sent with the id of the account found.
      EXPECT_EQ(link.asked[0], cmd::Command(cmd::AdoptClientNow{"g1"}));
    }
  }
}

TEST(AccountOldGrant, SendsKeepOrRevokeForTheAccountFound) {
  orvel_api::accounts::DirectoryPage page;
  page.accounts = {account("g1", "Work", "google")};
  struct Case {
    std::string word, choice;
    std::optional<cmd::Command> sent;
    std::string outcome, text;
  };
  const std::vector<Case> cases = {
      {"Work", "revoke", cmd::RevokeOldGrant{"g1"}, "", "old_grant=revoked\n"},
      {"g1", "keep", cmd::KeepOldGrant{"g1"}, "", "old_grant=kept-at-google-forgotten-here\n"},
      {"Home", "keep", std::nullopt, "unknown account", ""},
      {"g1", "drop", std::nullopt, kUsageText, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.choice);
    FakeLink link;
    link.directory_page = page;
    link.answers.push_back(Answer(Answer::Count{0}));
    EXPECT_EQ(outcome(account_old_grant(
                  link, words_of({"account", "old-grant", c.word.c_str(), c.choice.c_str()}))),
              c.outcome);
    EXPECT_EQ(link.text(), c.text);
    ASSERT_EQ(link.asked.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(link.asked[0], *c.sent);
    }
  }
  FakeLink link;
  EXPECT_EQ(outcome(account_old_grant(link, words_of({"account", "old-grant", "g1", "keep"}))),
            "invalid directory reply");
  EXPECT_TRUE(link.asked.empty());
}

// ---- IMAP set-up ----

std::vector<std::string> with_base(std::vector<std::string> extra) {
  std::vector<std::string> w = {"--name", "Mail", "--host", "imap.example", "--port", "993",
                                "--tls",  "implicit", "--user", "ann", "--read-only"};
  w.insert(w.end(), extra.begin(), extra.end());
  return w;
}

TEST(ImapSetup, RefusesBadOptionsInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string error;
    int reads;  // whether the password was read before the refusal
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "IMAP must be read-only", 0},
      {"no read-only", {"--name", "N"}, "IMAP must be read-only", 0},
      {"read-only twice", with_base({"--read-only"}), "duplicate flag", 0},
      {"starttls twice", with_base({"--smtp-starttls", "--smtp-starttls"}), "duplicate flag", 0},
      {"name twice", with_base({"--name", "Other"}), "duplicate option", 0},
      {"unknown", with_base({"--folder", "x"}), "unknown IMAP option", 0},
      {"stray word", with_base({"x"}), "unknown IMAP option", 0},
      {"test mode word", with_base({"--fixture"}), "unknown IMAP option", 0},
      {"host then option", {"--host", "--port", "1", "--read-only"}, "missing option", 0},
      {"value last", with_base({"--smtp"}), "missing option", 0},
      {"empty value", with_base({"--address", ""}), "missing option", 0},
      {"empty name", {"--name", "", "--read-only"}, "missing option", 0},
      {"no user", {"--name", "N", "--host", "h", "--port", "1", "--tls", "implicit", "--read-only"},
       "missing IMAP option", 0},
      {"no port", {"--name", "N", "--host", "h", "--user", "u", "--tls", "implicit", "--read-only"},
       "missing IMAP option", 0},
      {"no tls", {"--name", "N", "--host", "h", "--user", "u", "--port", "1", "--read-only"},
       "missing IMAP option", 0},
      {"big port", {"--name", "N", "--host", "h", "--user", "u", "--port", "65536", "--read-only"},
       "number too large to fit in target type", 0},
      {"bad port", {"--name", "N", "--host", "h", "--user", "u", "--port", "99x", "--read-only"},
       "invalid digit found in string", 0},
      {"upper-case tls",
       {"--name", "N", "--host", "h", "--user", "u", "--port", "1", "--tls", "STARTTLS", "--read-only"},
       "invalid TLS mode", 0},
      // Only after the password has been read.
      {"identity without address", with_base({"--identity-name", "Ann"}), "missing IMAP option", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Typed typed;
    auto got = imap_setup(c.options, typed.source());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(typed.reads, c.reads);
  }
}

TEST(ImapSetup, BuildsTheInputFromTheOptions) {
  using orvel_api::provider::Tls;
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::optional<accounts::SmtpServer> smtp;
    std::optional<accounts::MailIdentity> identity;
  };
  const std::vector<Case> cases = {
      {"plain", with_base({}), std::nullopt, std::nullopt},
      {"smtp", with_base({"--smtp", "smtp.example:+587", "--smtp-starttls"}),
       accounts::SmtpServer{"smtp.example", 587, Tls::Starttls, false}, std::nullopt},
      {"smtp at the last colon", with_base({"--smtp", "[::1]:465"}),
       accounts::SmtpServer{"[::1]", 465, Tls::Implicit, false}, std::nullopt},
      {"smtp without colon", with_base({"--smtp", "smtp.example"}), std::nullopt, std::nullopt},
      {"smtp bad port", with_base({"--smtp", "smtp.example:x"}), std::nullopt, std::nullopt},
      {"smtp big port", with_base({"--smtp", "smtp.example:70000"}), std::nullopt, std::nullopt},
      {"address alone", with_base({"--address", "ann@example.com"}), std::nullopt,
       accounts::MailIdentity{"Mail", "ann@example.com"}},
      {"both", with_base({"--identity-name", "--Ann--", "--address", "ann@example.com"}),
       std::nullopt, accounts::MailIdentity{"--Ann--", "ann@example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Typed typed;
    auto got = imap_setup(c.options, typed.source());
    ASSERT_TRUE(got) << got.error();
    const auto& i = got->connection;
    EXPECT_EQ(i.name, "Mail");
    EXPECT_EQ(i.host, "imap.example");
    EXPECT_EQ(i.user, "ann");
    EXPECT_EQ(i.port, 993);
    EXPECT_EQ(i.tls, Tls::Implicit);
    EXPECT_EQ(i.password.expose(), "s3cret");
    EXPECT_EQ(i.test_ca, std::nullopt);
    EXPECT_FALSE(i.fixture_secret_file);
    EXPECT_FALSE(i.receive_only);
    EXPECT_EQ(i.smtp, c.smtp);
    EXPECT_EQ(got->identity, c.identity);
    EXPECT_EQ(typed.reads, 1);
  }
  // A name may itself begin with "--"; the options may come in any order.
  Typed typed;
  auto odd = imap_setup(
      words_of({"--read-only", "--tls", "starttls", "--name", "--odd", "--user", "u", "--port", "143",
                "--host", "h"}),
      typed.source());
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->connection.name, "--odd");
  EXPECT_EQ(odd->connection.tls, Tls::Starttls);
}

std::vector<std::string> imap_words(const char* form, std::vector<std::string> extra = {}) {
  auto w = with_base(std::move(extra));
  w.insert(w.begin(), {"account", form, "imap"});
  return w;
}

accounts::ImapInput expected_input() {
  Typed typed;
  return std::move(imap_setup(with_base({}), typed.source())->connection);
}

TEST(AccountImap, TestAndAddSendTheInput) {
  orvel_testing::TempDir tmp;
  for (bool fixture : {false, true}) {
    SCOPED_TRACE(fixture);
    const auto profile = tmp.path() / (fixture ? "fixture" : "ordinary");
    ASSERT_TRUE(orvel_store::Store::create(profile, std::nullopt, fixture));
    FakeLink link;
    link.events.push_back(testing::reply(100, Answer(Answer::Count{0})));
    Typed typed;
    std::ostringstream err;
    const auto words = imap_words("add");
    ASSERT_EQ(outcome(account_imap(link, words, profile, typed.source(), err)), "");
    ASSERT_EQ(link.submitted.size(), 1u);
    EXPECT_EQ(link.submitted[0], cmd::Command(cmd::Add{accounts::AccountInput::Imap{expected_input()}}));
    EXPECT_EQ(link.text(), std::string("added Mail read_only=true secret=") +
                               (fixture ? "fixture-file" : "keychain") + "\n");
    EXPECT_EQ(err.str(), "");
  }
  // The name is escaped as in the debug form, without its quotes.
  {
    const auto profile = tmp.path() / "ordinary";
    FakeLink link;
    link.events.push_back(testing::reply(100, Answer(Answer::Count{0})));
    Typed typed;
    std::ostringstream err;
    auto words = imap_words("add");
    words[4] = "A \"b\"";
    ASSERT_EQ(outcome(account_imap(link, words, profile, typed.source(), err)), "");
    EXPECT_EQ(link.text(), "added A \\\"b\\\" read_only=true secret=keychain\n");
  }
  // Test sends the input with its identity; the reply of another request is
  // passed over.
  FakeLink link;
  link.events.push_back(testing::reply(7, Answer(Answer::Count{0})));
  link.events.push_back(testing::reply(100, Answer(Answer::Count{0})));
  Typed typed;
  std::ostringstream err;
  ASSERT_EQ(outcome(account_imap(link, imap_words("test", {"--address", "a@example.com"}),
                                 tmp.path() / "missing", typed.source(), err)),
            "");
  ASSERT_EQ(link.submitted.size(), 1u);
  EXPECT_EQ(link.submitted[0],
            cmd::Command(cmd::Test{accounts::AccountInput::ImapWithIdentity{
                expected_input(), accounts::MailIdentity{"Mail", "a@example.com"}}}));
  EXPECT_EQ(link.text(), "connection=ok saved=false\n");
  // Nothing of the password reaches the lines or the request's debug form.
  EXPECT_EQ(link.text().find("s3cret"), std::string::npos);
  EXPECT_EQ(orvel_core::json::debug_text(std::get<cmd::Test>(link.submitted[0].v).value).find("s3cret"),
            std::string::npos);
}

// With no Secret Service, a profile switched to owner-only files keeps the
// password there, and the line says so.
TEST(AccountImap, AddSaysWhereThePasswordWent) {
  orvel_testing::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-no-bus");
  orvel_testing::TempDir tmp;
  for (bool files : {false, true}) {
    SCOPED_TRACE(files);
    const auto profile = tmp.path() / (files ? "files" : "plain");
    ASSERT_TRUE(orvel_store::Store::create(profile, std::nullopt, false));
    std::filesystem::permissions(profile, std::filesystem::perms::owner_all);
    if (files) ASSERT_TRUE(orvel_platform::secrets::linux_files::enable(profile));
    FakeLink link;
    link.events.push_back(testing::reply(100, Answer(Answer::Count{0})));
    Typed typed;
    std::ostringstream err;
    ASSERT_EQ(outcome(account_imap(link, imap_words("add"), profile, typed.source(), err)), "");
    EXPECT_EQ(link.text(), std::string("added Mail read_only=true secret=") +
                               (files ? "file" : "keychain") + "\n");
    EXPECT_EQ(err.str(), "");
  }
}

TEST(AccountImap, AFaultIsWrittenToStandardErrorFirst) {
  struct Case {
    std::string name;
    std::optional<Fault> refuse;  // at submission
    std::optional<Fault> fault;   // in the reply
    std::string outcome, err;
  };
  const std::vector<Case> cases = {
      {"fault", std::nullopt, Fault(Fault::Offline{}), Fault(Fault::Offline{}).message(),
       "error=Offline\n"},
      {"rate limited", std::nullopt, Fault(Fault::RateLimited{30}),
       Fault(Fault::RateLimited{30}).message(), "error=RateLimited(30)\n"},
      {"refused", Fault(Fault::Full{}), std::nullopt, Fault(Fault::Full{}).message(), ""},
  };
  for (const char* form : {"add", "test"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form) + " " + c.name);
      FakeLink link;
      if (c.refuse) link.refuse = std::pair<std::size_t, Fault>(0, *c.refuse);
      if (c.fault) link.events.push_back(testing::failed_reply(100, *c.fault));
      Typed typed;
      std::ostringstream err;
      EXPECT_EQ(outcome(account_imap(link, imap_words(form), "/nonexistent", typed.source(), err)),
                c.outcome);
      EXPECT_EQ(err.str(), c.err);
      EXPECT_EQ(link.text(), "");
    }
  }
}

TEST(AccountImap, PreparedConnectionsAreAddedOrDiscarded) {
  const auto tested = accounts::TestedImap::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  ASSERT_TRUE(tested);
  struct Case {
    const char* form;
    std::vector<FakeLink::Result> answers;
    std::optional<cmd::Command> second;
    std::string outcome, text;
  };
  const std::vector<Case> cases = {
      {"test-add", {Answer(Answer::Prepared{*tested}), Answer(Answer::Count{0})},
       cmd::AddPrepared{*tested}, "", "connection=ok password_inputs=1 saved=true\n"},
      {"test-discard", {Answer(Answer::Prepared{*tested}), Answer(Answer::Count{0})},
       cmd::DiscardPrepared{*tested}, "", "connection=ok password_inputs=1 saved=false\n"},
      {"test-add", {Answer(Answer::Count{0})}, std::nullopt, "invalid test reply", ""},
      {"test-add", {orvel_core::Err(std::string("boom"))}, std::nullopt, "boom", ""},
      {"test-discard", {Answer(Answer::Prepared{*tested}), orvel_core::Err(std::string("gone"))},
       cmd::DiscardPrepared{*tested}, "gone", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " " + c.outcome);
    FakeLink link;
    for (const auto& a : c.answers) link.answers.push_back(a);
    Typed typed;
    std::ostringstream err;
    EXPECT_EQ(outcome(account_imap(link, imap_words(c.form, {"--identity-name", "Ann", "--address",
                                                             "a@example.com"}),
                                   "/nonexistent", typed.source(), err)),
              c.outcome);
    EXPECT_EQ(link.text(), c.text);
    EXPECT_EQ(err.str(), "");
    ASSERT_GE(link.asked.size(), 1u);
    EXPECT_EQ(link.asked[0],
              cmd::Command(cmd::PrepareImap{expected_input(),
                                            accounts::MailIdentity{"Ann", "a@example.com"}}));
    ASSERT_EQ(link.asked.size(), c.second ? 2u : 1u);
    if (c.second) {
      EXPECT_EQ(link.asked[1], *c.second);
    }
  }
  // A refusal of the options sends nothing.
  FakeLink link;
  Typed typed;
  std::ostringstream err;
  EXPECT_EQ(outcome(account_imap(link, words_of({"account", "test-add", "imap"}), "/nonexistent",
                                 typed.source(), err)),
            "IMAP must be read-only");
  EXPECT_TRUE(link.asked.empty());
  EXPECT_TRUE(link.submitted.empty());
  EXPECT_EQ(typed.reads, 0);
}

// ---- on a demonstration profile ----

using SyncedDemo = testing::SyncedDemo;

TEST_F(SyncedDemo, AccountCommandsTheOwnerAnswers) {
  std::string id;
  {
    auto c = orvel_store::open_quiet(dir() / "orvel.sqlite");
    ASSERT_TRUE(c);
    auto a = c->query_one<std::string>("SELECT a FROM entries ORDER BY a LIMIT 1");
    ASSERT_TRUE(a);
    id = *a;
  }
  auto shown = main_with(dir(), {"account", "identity", id});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out.rfind("display=\"", 0), 0u) << shown.out;
  EXPECT_NE(shown.out.find(" last_synced_ms=Some("), std::string::npos) << shown.out;

  // Only Google and IMAP accounts take a new name: the owner's refusal is the
  // command's error, and no line is printed.
  auto renamed = main_with(dir(), {"account", "rename", id, "Renamed"});
  EXPECT_EQ(renamed.code, 1);
  EXPECT_EQ(renamed.out, "");
  EXPECT_EQ(renamed.err, "orvelctl: " + Fault(Fault::Invalid{}).message() + "\n");

  // The demonstration has no Google account.
  auto adopt = main_with(dir(), {"account", "adopt"});
  EXPECT_EQ(adopt.code, 0) << adopt.err;
  EXPECT_EQ(adopt.out, "");

  for (const auto& words : std::vector<std::vector<std::string>>{
           {"account", "identity", "no-such-account"},
           {"account", "adopt-now", "no-such-account"},
           {"account", "old-grant", "no-such-account", "keep"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto r = main_with(dir(), words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvelctl: unknown account\n");
  }
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"account", "identity", id, "--identity-name", "N", "--address", "a@b.example"},
           {"account", "add", "imap", "--name", "N"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto r = main_with(dir(), words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
  }

  // A held adoption is a line, and the command succeeds.
  auto now = main_with(dir(), {"account", "adopt-now", id});
  EXPECT_EQ(now.code, 0) << now.err;
  EXPECT_EQ(now.out, "adoption=held why=" + Fault(Fault::Invalid{}).message() + "\n");

  // The demonstration's accounts are not removed: refused, nothing printed,
  // and the account is still there.
  auto removed = main_with(dir(), {"account", "remove", id, "--confirm"});
  EXPECT_EQ(removed.code, 1);
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err, "orvelctl: " + Fault(Fault::Invalid{}).message() + "\n");
  auto kept = main_with(dir(), {"account", "identity", id});
  EXPECT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(kept.out, shown.out);
}

}  // namespace account_commands_test
}  // namespace orvelctl::engine
