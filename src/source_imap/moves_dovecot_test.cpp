// Move witnesses and the recovery of lost moves on a real Dovecot: moves made
// behind the program's back through imaplib, and moves whose answer a proxy
// swallowed by cutting the connection.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

extern char** environ;

namespace source_imap {
namespace moves_dovecot {

namespace asio = boost::asio;
namespace os = orvel_source;
using imap_testing::kind_of;

std::string fate_of(const SourceResult<os::MoveFate>& fate) {
  if (!fate) return kind_of(fate.error());
  if (const auto* moved = std::get_if<os::MoveFate::Moved>(&fate->v)) return "Moved " + moved->value;
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, fate->v);
}

// tests/servers/imap_cut.py in front of the Dovecot, for one connection.
class CutProxy {
 public:
  CutProxy(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (!line.empty()) port_ = static_cast<uint16_t>(std::stoul(line));
  }
  ~CutProxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

class DovecotMoves : public imap_testing::DovecotImap {
 protected:
  Config settings() const override {
    Config c = DovecotImap::settings();
    if (port) c.port = *port;
    return c;
  }
  uint32_t validity(const std::string& folder) {
    return static_cast<uint32_t>(status(folder).at("UIDVALIDITY"));
  }
  std::string inbox_entry(uint32_t uid) { return entry_id(folder_id("acct", "INBOX"), validity("INBOX"), uid); }
  // What imaplib reads of the message, as a witness names it.
  std::string identity(const std::string& folder, uint32_t uid) {
    std::string out = put_tool("identity", {folder, std::to_string(uid)});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  uint32_t transfer(const std::string& verb, const std::string& from, uint32_t uid, const std::string& to) {
    return numbers(put_tool(verb, {from, std::to_string(uid), to})).at(0);
  }
  std::string witness_of(const std::string& entry, const std::string& dest) {
    std::string text;
    open({}, [&](Imap& imap) -> asio::awaitable<void> {
      auto got = co_await imap.move_witness(entry, dest);
      EXPECT_TRUE(got) << kind_of(got.error());
      if (got) text = *got;
    });
    return text;
  }
  std::string recovered(const std::string& entry, const std::string& dest, const std::string& witness) {
    std::string fate;
    open({}, [&](Imap& imap) -> asio::awaitable<void> {
      fate = fate_of(co_await imap.locate_move(entry, dest, witness));
    });
    return fate;
  }

  std::optional<uint16_t> port;
};

TEST_F(DovecotMoves, WitnessesNameTheDestinationAndTheMessage) {
  const uint32_t one = put("INBOX", "one", "a");
  const uint32_t two = put("INBOX", "two", "b");
  put("Archive", "older", "c");
  put("Sent", "sent", "d");
  put_tool("put", {"INBOX"}, "From: bob@example.com\r\nSubject: no id\r\n\r\nbody\r\n");
  const uint32_t bare = numbers(put_tool("search", {"INBOX", "SUBJECT", "\"no id\""})).at(0);
  const auto archive = status("Archive");
  const std::string dest = folder_id("acct", "Archive");
  const std::string head =
      std::to_string(archive.at("UIDVALIDITY")) + ":" + std::to_string(archive.at("UIDNEXT")) + ":";
  const std::string w1 = head + identity("INBOX", one);
  const std::string w2 = head + identity("INBOX", two);
  const std::string sent = entry_id(folder_id("acct", "Sent"), validity("Sent"), 1);
  const std::string stale = entry_id(folder_id("acct", "INBOX"), validity("INBOX") + 1, one);
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    auto single = co_await imap.move_witness(inbox_entry(one), dest);
    EXPECT_EQ(single ? *single : kind_of(single.error()), w1);
    const std::vector<std::string> batch = {inbox_entry(two), inbox_entry(one), inbox_entry(two), inbox_entry(bare)};
    auto many = co_await imap.move_witnesses(batch, dest);
    EXPECT_TRUE(many) << kind_of(many.error());
    if (many) {
      EXPECT_EQ(*many, (std::vector<std::string>{w2, w1, w2, head}));
    }
    auto none = co_await imap.move_witnesses({}, dest);
    EXPECT_TRUE(none && none->empty());

    struct Refusal {
      std::string name;
      std::vector<std::string> ids;
      std::string dest;
      std::string kind;
    };
    const std::vector<Refusal> refusals = {
        {"two folders", {inbox_entry(one), sent}, dest, "Unsupported"},
        {"two UIDVALIDITY values", {inbox_entry(one), stale}, dest, "Unsupported"},
        {"an unknown id after another folder's", {inbox_entry(one), sent, "acct:box:nowhere:1:1"}, dest, "Gone"},
        {"unknown destination", {inbox_entry(one)}, "acct:box:nowhere", "Gone"},
        {"unknown folder", {"acct:box:nowhere:1:1"}, dest, "Gone"},
        {"UIDVALIDITY changed", {stale}, dest, "InvalidCheckpoint"},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.name);
      auto batch_result = co_await imap.move_witnesses(r.ids, r.dest);
      EXPECT_EQ(batch_result ? "witnesses" : kind_of(batch_result.error()), r.kind);
      if (r.ids.size() == 1) {
        auto single_result = co_await imap.move_witness(r.ids[0], r.dest);
        EXPECT_EQ(single_result ? "witness" : kind_of(single_result.error()), r.kind);
      }
    }
  });
}

TEST_F(DovecotMoves, ALostMoveIsFoundByItsWitness) {
  put_tool("create", {"Projects"});
  const std::string dest = folder_id("acct", "Projects");
  struct Case {
    std::string name;
    // What happens behind the program's back after the witness; the
    // message's UID in Projects when that is where it should be found.
    std::function<std::optional<uint32_t>(uint32_t uid)> meanwhile;
    std::string fate;  // "Moved" stands for the entry id in Projects
  };
  const std::vector<Case> cases = {
      {"not moved", [](uint32_t) { return std::nullopt; }, "Unmoved"},
      {"moved", [&](uint32_t uid) { return transfer("move", "INBOX", uid, "Projects"); }, "Moved"},
      {"another message arrived",
       [&](uint32_t) {
         put("Projects", "stranger", "x");
         return std::nullopt;
       },
       "Unmoved"},
      {"copied, still in its source",
       [&](uint32_t uid) {
         transfer("copy", "INBOX", uid, "Projects");
         return std::nullopt;
       },
       "Undetermined"},
      {"two copies arrived",
       [&](uint32_t uid) {
         transfer("copy", "INBOX", uid, "Projects");
         transfer("move", "INBOX", uid, "Projects");
         return std::nullopt;
       },
       "Undetermined"},
      {"deleted",
       [&](uint32_t uid) {
         put_tool("expunge", {"INBOX", std::to_string(uid)});
         return std::nullopt;
       },
       "Undetermined"},
      {"destination made anew",
       [&](uint32_t uid) {
         transfer("move", "INBOX", uid, "Projects");
         put_tool("recreate", {"Projects"});
         return std::nullopt;
       },
       "Undetermined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t uid = put("INBOX", "case-" + std::to_string(&c - cases.data()), "body");
    const std::string entry = inbox_entry(uid);
    const uint32_t projects = validity("Projects");
    const std::string witness = witness_of(entry, dest);
    const std::optional<uint32_t> landed = c.meanwhile(uid);
    const std::string want = c.fate == "Moved" && landed ? "Moved " + entry_id(dest, projects, *landed) : c.fate;
    EXPECT_EQ(recovered(entry, dest, witness), want);
  }
}

TEST_F(DovecotMoves, WitnessesThatDecideNothing) {
  put_tool("put", {"INBOX"}, "From: bob@example.com\r\nSubject: no id\r\n\r\nbody\r\n");
  const uint32_t bare = numbers(put_tool("search", {"INBOX", "SUBJECT", "\"no id\""})).at(0);
  const std::string dest = folder_id("acct", "Archive");
  const std::string witness = witness_of(inbox_entry(bare), dest);
  EXPECT_TRUE(witness.ends_with(":"));
  transfer("move", "INBOX", bare, "Archive");
  EXPECT_EQ(recovered(inbox_entry(bare), dest, witness), "Undetermined");
  struct Case {
    std::string witness;
    std::string dest;
    std::string fate;
  };
  const std::vector<Case> cases = {
      {"1:2", dest, "Protocol"},
      {"-1:2:x", dest, "Protocol"},
      {"1:99999999999:x", dest, "Protocol"},
      {"1:2:x", "acct:box:nowhere", "Gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.witness);
    EXPECT_EQ(recovered(inbox_entry(bare), c.dest, c.witness), c.fate);
  }
}

TEST_F(DovecotMoves, AMoveWhoseAnswerWasCutOff) {
  put_tool("create", {"Projects"});
  const std::string dest = folder_id("acct", "Projects");
  struct Case {
    std::string mode;  // where the proxy cuts the connection
    bool moved;
  };
  for (const Case& c : std::vector<Case>{{"after", true}, {"before", false}}) {
    SCOPED_TRACE(c.mode);
    const uint32_t uid = put("INBOX", "cut-" + c.mode, "body");
    const std::string entry = inbox_entry(uid);
    const uint32_t projects = validity("Projects");
    CutProxy proxy({(orvel_testing::source_root() / "tests/servers/imap_cut.py").string(), c.mode,
                    authority_.server_pem().string(), authority_.server_key().string(),
                    authority_.ca_pem().string(), std::to_string(dovecot_.imaps_port())});
    ASSERT_NE(proxy.port(), 0);
    port = proxy.port();
    std::string witness;
    open({}, [&](Imap& imap) -> asio::awaitable<void> {
      auto taken = co_await imap.move_witness(entry, dest);
      EXPECT_TRUE(taken) << kind_of(taken.error());
      if (taken) witness = *taken;
      auto state = co_await imap.lock_state();
      EXPECT_TRUE((co_await state->wire.examine("INBOX")).has_value());
      auto move = wire::CommandBody::transfer(wire::CommandBody::Kind::Move, true, std::to_string(uid), "Projects");
      EXPECT_FALSE(co_await state->wire.command(std::move(*move)));
    });
    port.reset();
    const std::vector<uint32_t> there = numbers(put_tool("search", {"Projects", "SUBJECT", "cut-" + c.mode}));
    const std::vector<uint32_t> left = numbers(put_tool("search", {"INBOX", "SUBJECT", "cut-" + c.mode}));
    EXPECT_EQ(there.size(), c.moved ? 1u : 0u);
    EXPECT_EQ(left.size(), c.moved ? 0u : 1u);
    const std::string want = c.moved && !there.empty() ? "Moved " + entry_id(dest, projects, there[0]) : "Unmoved";
    EXPECT_EQ(recovered(entry, dest, witness), want);
  }
}

}  // namespace moves_dovecot
}  // namespace source_imap
