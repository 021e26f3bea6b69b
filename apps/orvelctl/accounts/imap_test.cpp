// The read-only account commands on real profiles, the password input through
// a pipe and through a pseudo-terminal, and the keychain-orphans refusals.

#include "orvelctl/accounts/imap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel_store/inventory.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/accounts/keychain.hpp"
#include "orvelctl/entry.hpp"
#include "orvelctl/measure/scale.hpp"

namespace imap_test {

namespace fs = std::filesystem;

struct Ran {
  int code;
  std::string out, err;
};

Ran run(const fs::path& profile, std::vector<std::string> words) {
  words.insert(words.begin(), {"--profile", profile.string()});
  std::vector<std::string_view> args(words.begin(), words.end());
  std::ostringstream out, err;
  int code = orvelctl::main(args, out, err);
  return {code, out.str(), err.str()};
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A scale profile of 300 one-message conversations dated back from now (the
// newest in the inbox, most of the rest archived), plus a Google account and
// a second IMAP account.
struct Profile {
  orvel_testing::TempDir dir{"imap-cli"};
  Profile() {
    std::ostringstream out;
    EXPECT_TRUE(orvelctl::scale::build(
        dir.path(), {.conversations = 300, .messages = 300, .labels = 2, .seed = 4}, out));
    auto store = orvel_store::Store::open(dir.path(), true);
    EXPECT_TRUE(store);
    EXPECT_TRUE(store->connection().batch(R"sql(
INSERT INTO accounts VALUES('g','Mail "Box"','google','Me','me@mail.example',0,'labels',1);
INSERT INTO google_accounts(a,config_path,credential,needs_auth) VALUES('g','g.json','cred-g',1);
INSERT INTO accounts VALUES('plain','Plain','imap','Me',NULL,0,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps)
  VALUES('plain','imap.example',143,'starttls','me','cred-p',0,'IMAP4rev1 XIDLE IDLE');
INSERT INTO imap_signin_needed VALUES('plain');
)sql"));
  }
  std::string count(std::string_view sql) {
    auto c = orvel_store::open_quiet(dir / "orvel.sqlite");
    auto v = c->query_one<std::int64_t>(sql);
    return v ? std::to_string(*v) : v.error().message();
  }
};

TEST(ImapCommands, AccountList) {
  Profile p;
  const Ran r = run(p.dir.path(), {"account", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Mail \\\"Box\\\" google read_only=true sign_in_needed=true\n"
            "Plain imap imap.example:143 starttls read_only=true sign_in_needed=true\n"
            "Scale imap 127.0.0.1:9 implicit read_only=false sign_in_needed=false\n");

  orvel_testing::TempDir empty("imap-empty");
  ASSERT_TRUE(orvel_store::Store::create(empty.path(), std::nullopt, false));
  const Ran none = run(empty.path(), {"account", "list"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");
}

TEST(ImapCommands, Capabilities) {
  Profile p;
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  const std::string scale =
      "remote_writes=true read=true unread=true star=true unstar=true archive=true trash=true "
      "label-add=false label-remove=false move=true IDLE=false CONDSTORE=false QRESYNC=false "
      "send=false\n";
  const std::string plain =
      "remote_writes=false read=false unread=false star=false unstar=false archive=false "
      "trash=false label-add=false label-remove=false move=false IDLE=true CONDSTORE=false "
      "QRESYNC=false send=false\n";
  const std::vector<Case> cases = {
      {{"capabilities", "Scale"}, 0, scale, ""},
      {{"capabilities", "scale", "--expect", "archive=true"}, 0, scale, ""},
      {{"capabilities", "scale", "--expect", "send=true"}, 1, scale,
       "orvelctl: capability expectation failed\n"},
      {{"capabilities", "plain", "--expect", "IDLE=true"}, 0, plain, ""},
      {{"capabilities", "nobody"}, 1, "", "orvelctl: unknown account\n"},
      {{"capabilities", "scale", "--expect"}, 1, "",
       "orvelctl: invalid read-only IMAP command; see docs/orvelctl.md\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    const Ran r = run(p.dir.path(), c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  const Ran g = run(p.dir.path(), {"capabilities", "g"});
  EXPECT_TRUE(g.out.starts_with("remote_writes=false native_threads=true labels=true history=true "))
      << g.out;
}

TEST(ImapCommands, ListPagesAndOptions) {
  Profile p;
  const std::string archived = p.count(
      "SELECT count(DISTINCT e.conversation) FROM memberships m JOIN entries e ON e.a=m.a AND "
      "e.id=m.entry WHERE m.box='scale:ARCHIVE'");
  ASSERT_GT(std::stoi(archived), 250);
  struct Case {
    std::vector<std::string> words;
    int code;
    std::size_t lines;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"list", "scale", "--scope", "Archive", "--limit", "250"}, 0, 250, ""},
      {{"list", "Scale", "--scope", "scale:ARCHIVE", "--ids-only", "--offline"}, 0,
       static_cast<std::size_t>(std::stoi(archived)), ""},
      {{"list", "scale", "--scope", "inbox", "--limit", "0"}, 0, 0, ""},
      {{"list", "scale", "--scope", "Archive", "--limit"}, 1, 0, "orvelctl: missing limit\n"},
      {{"list", "scale", "--scope", "Archive", "--limit", "-1"}, 1, 0,
       "orvelctl: invalid digit found in string\n"},
      {{"list", "scale", "--scope", "Archive", "--limit", "1x"}, 1, 0,
       "orvelctl: invalid digit found in string\n"},
      {{"list", "scale", "--scope", "Archive", "--fast"}, 1, 0, "orvelctl: unknown list option\n"},
      {{"list", "scale", "--scope", "Nowhere"}, 1, 0, "orvelctl: unknown mailbox\n"},
      {{"list", "nobody", "--scope", "Inbox"}, 1, 0, "orvelctl: unknown account\n"},
      {{"account", "show"}, 1, 0, "orvelctl: invalid read-only IMAP command; see docs/orvelctl.md\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words.back());
    const Ran r = run(p.dir.path(), c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(line_count(r.out), c.lines);
    EXPECT_EQ(r.err, c.err);
  }
  const Ran ids = run(p.dir.path(), {"list", "scale", "--scope", "Inbox", "--ids-only"});
  EXPECT_TRUE(ids.out.starts_with("scale:t0\n")) << ids.out;
  const Ran rows = run(p.dir.path(), {"list", "scale", "--scope", "Inbox", "--limit", "1"});
  EXPECT_TRUE(rows.out.starts_with("scale:t0\tscale\t")) << rows.out;
  EXPECT_EQ(line_count(rows.out), 1u);
  const Ran counts =
      run(p.dir.path(), {"list", "scale", "--scope", "Archive", "--ids-only", "--counts-only"});
  EXPECT_EQ(counts.out, "conversations=" + archived + "\n");
}

// Feeds `input` through a pipe as standard input would be.
orvel_core::Result<orvel_core::SecretText, std::string> piped(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto r = orvelctl::imap::password_from(fds[0]);
  ::close(fds[0]);  // a writer still blocked on a longer input fails and ends
  writer.join();
  return r;
}

TEST(PasswordInput, StandardInput) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader stops early on the longest input
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> password;  // none: refused
  };
  const std::string full(4096, 'p');
  const std::vector<Case> cases = {
      {"plain", "hunter2", "hunter2"},
      {"line feed", "hunter2\n", "hunter2"},
      {"carriage return and line feed", "hunter2\r\n", "hunter2"},
      {"only one line end removed", "hunter2\n\n", std::nullopt},
      {"line break inside", "hun\nter2", std::nullopt},
      {"carriage return inside", "hun\rter2\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"only a line end", "\n", std::nullopt},
      {"4096 bytes", full, full},
      {"4096 bytes and a line end", full + "\r\n", full},
      {"4097 bytes", full + "p", std::nullopt},
      {"far too long", std::string(100000, 'p'), std::nullopt},
      {"non-ASCII", "pässwörd\n", "pässwörd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = piped(c.input);
    if (c.password) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->expose(), *c.password);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "invalid password length or input");
    }
  }
  auto bad = piped("pass\xff\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
}

// What a pseudo-terminal showed while a child read a password typed as
// `typed`, and what the child read.
struct Typed {
  std::string screen;
  std::string result;
};

Typed at_terminal(const std::string& typed) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::close(report[0]);
    auto r = orvelctl::imap::password_from(STDIN_FILENO);
    const std::string said = r ? "read:" + std::string(r->expose()) : "error:" + r.error();
    (void)!::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  Typed t;
  auto read_some = [&](std::string& into) {
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  while (t.screen.find("IMAP password: ") == std::string::npos && read_some(t.screen)) {
  }
  EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  while (read_some(t.screen)) {  // ends with EIO once the child has gone
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  char buf[8192];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
    t.result.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  return t;
}

TEST(PasswordInput, TerminalWithoutEcho) {
  struct Case {
    const char* name;
    std::string typed, result;
  };
  const std::vector<Case> cases = {
      {"a line", "hunter2\n", "read:hunter2"},
      {"return key", "hunter2\r", "read:hunter2"},
      {"empty line", "\n", "error:invalid password length or input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Typed t = at_terminal(c.typed);
    EXPECT_EQ(t.result, c.result);
    EXPECT_NE(t.screen.find("IMAP password: "), std::string::npos) << t.screen;
    EXPECT_EQ(t.screen.find("hunter2"), std::string::npos) << t.screen;
  }
}

TEST(KeychainOrphans, RefusedWithTheRightText) {
  const std::string kSigned =
      "orvelctl: keychain-orphans: only the released, signed orvelctl runs this\n";
  const std::string kUsage = "orvelctl: keychain-orphans [--remove [ACCOUNT ...]]\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"keychain-orphans"}, kSigned},
      {{"keychain-orphans", "--remove"}, kSigned},
      {{"keychain-orphans", "--remove", "work"}, kSigned},
      {{"keychain-orphans", "--remove", "work", "-"}, kSigned},
      {{"keychain-orphans", "--remove", "--all"}, kUsage},
      {{"keychain-orphans", "--list"}, kUsage},
  };
  orvel_testing::TempDir dir("keychain");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    const Ran r = run(dir.path(), c.words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(dir / "orvel.sqlite"));
}

}  // namespace imap_test
