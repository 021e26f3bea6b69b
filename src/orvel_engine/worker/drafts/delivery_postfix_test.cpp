// Delivering frozen messages through the engine's own commands with the
// program's providers: a real Postfix takes them over SMTP and hands them to
// its Dovecot, which also holds the sender's Sent folder. What arrived is
// read back over IMAP by an independent client (imaplib).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"

extern char** environ;

namespace orvel_engine::worker {
namespace delivery_postfix_test {

namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::mail::Outgoing;

constexpr std::string_view kHandle = "77777777-1111-4222-8333-444444444444";

// tests/servers/smtp_cut.py in front of the Postfix, for one connection.
class CutProxy {
 public:
  explicit CutProxy(const std::vector<std::string>& argv) {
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
    if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoul(line));
  }
  ~CutProxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A resolver that answers loopback for the outgoing server once the test
// lets it, so that a test can act while a delivery waits before it hands
// the message over.
class HeldResolver : public network::Resolver {
 public:
  explicit HeldResolver(task::OneshotReceiver<int> gate) : gate_(std::make_shared<Gate>(std::move(gate))) {}
  boost::asio::awaitable<orvel_core::Result<network::Addresses, Fault>> public_addresses(
      std::string, std::uint16_t port) const override {
    auto gate = gate_;
    gate->waiting = true;
    (void)co_await gate->rx.async_wait();
    co_return network::Addresses{{boost::asio::ip::make_address("127.0.0.1"), port}};
  }
  bool waiting() const { return gate_->waiting; }

 private:
  struct Gate {
    explicit Gate(task::OneshotReceiver<int> r) : rx(std::move(r)) {}
    task::OneshotReceiver<int> rx;
    std::atomic<bool> waiting{false};
  };
  std::shared_ptr<Gate> gate_;
};

class DeliveryPostfix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(authority_.ok());
    ASSERT_TRUE(postfix_.ok()) << postfix_.error();
    std::ifstream ports(postfix_.dir() / "dovecot" / "ports");
    std::string name, value;
    while (ports >> name >> value)
      if (name == "imaps") imaps_ = static_cast<std::uint16_t>(std::stoul(value));
    ASSERT_NE(imaps_, 0);
  }

  // The subjects in a user's folder on the Postfix's Dovecot, read by imaplib.
  std::vector<std::string> subjects(const std::string& user, const std::string& folder) {
    const auto ran = orvel_testing::run_program(
        {(orvel_testing::source_root() / "tests/servers/imap_put.py").string(), "list",
         (postfix_.dir() / "dovecot").string(), user, folder});
    std::vector<std::string> out;
    std::istringstream lines(ran.out);
    std::string line;
    while (std::getline(lines, line)) {
      const auto tab = line.find('\t');
      if (tab != std::string::npos) out.push_back(line.substr(tab + 1));
    }
    return out;
  }

  orvel_testing::TestAuthority authority_;
  orvel_testing::Postfix postfix_{&authority_};
  std::uint16_t imaps_ = 0;
};

// The account "mail": alice@example.org on the Postfix's Dovecot with her
// password stored, sending through `smtp_port` (implicit TLS), with the
// filing rule `append_copy`, and the program's providers.
struct Rig : testing::ImapAccountRig {
  Rig(std::uint16_t imaps, std::uint16_t smtp_port, int append_copy) {
    for (auto init : {&orvel_store::schema::Steps::init_attachments,
                      &orvel_store::schema::Steps::init_draft_remote,
                      &orvel_store::schema::Steps::init_mesh_store})
      EXPECT_TRUE((w().store.schema_steps().*init)());
    sent = source_imap::folder_id("mail", "Sent");
    EXPECT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('mail','Work','imap','Alice','alice@example.org',0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('mail','127.0.0.1'," + std::to_string(imaps) + ",'implicit','alice',NULL,'" + std::string(kHandle) +
        "',0,'IMAP4rev1');"
        "INSERT INTO collections VALUES('mail','" + sent + "','Sent','sent');"
        "INSERT INTO smtp_settings VALUES('mail','127.0.0.1'," + std::to_string(smtp_port) + ",0,'alice',NULL,'" +
        sent + "'," + std::to_string(append_copy) + ");"));
    put(kHandle, "secret", "127.0.0.1");
    w().accounts().track("mail");
    providers::apply(*providers::product(), w().accounts());
    // One look for a copy the server may have filed is enough here.
    w().drafts().state().filing_waits = std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)};
  }

  // A draft to Bob written through the draft commands, then sent: the
  // submission held behind the undo hold.
  Outgoing send(const std::string& subject) {
    auto begun = run(cmd::Command(cmd::BeginDraft{std::nullopt, "mail", orvel_mail::Mode::New, {}, {}}));
    const auto* d = begun ? std::get_if<Answer::Draft>(&begun->v) : nullptr;
    EXPECT_TRUE(d) << (begun ? "" : begun.error().message());
    if (!d) return {};
    orvel_mail::Fields fields;
    fields.to = {"Bob <bob@example.org>"};
    fields.subject = subject;
    fields.body = "Hello Bob,\nthe report is attached in spirit.\n";
    auto put = run(cmd::Command(cmd::PutDraft{d->value.draft.id, "mail", orvel_mail::Mode::New, {}, {},
                                              d->value.draft.revision, fields, ""}));
    const auto* stored = put ? std::get_if<Answer::Draft>(&put->v) : nullptr;
    EXPECT_TRUE(stored) << (put ? "" : put.error().message());
    if (!stored) return {};
    return outgoing(run(cmd::Command(cmd::SendDraft{stored->value.draft.id, stored->value.draft.revision})));
  }
  static Outgoing outgoing(const Outcome& o) {
    const auto* s = o ? std::get_if<Answer::Submission>(&o->v) : nullptr;
    EXPECT_TRUE(s) << (o ? "another answer" : o.error().message());
    return s ? s->value : Outgoing{};
  }
  // The undo hold of every submission ends now.
  void end_hold() { EXPECT_TRUE(rig.sql("UPDATE submission SET due=0 WHERE state='held'")); }
  Outcome drive(std::int64_t id) { return run(cmd::Command(cmd::DriveOutgoing{id})); }
  std::string state(std::int64_t id) {
    return text("SELECT state||' '||filing FROM submission WHERE id=" + std::to_string(id));
  }

  std::string sent;
};

TEST_F(DeliveryPostfix, AHeldMessageIsDeliveredAndItsSentCopyFiled) {
  Rig r(imaps_, postfix_.submissions_port(), 0);
  const Outgoing held = r.send("Quarterly numbers");
  ASSERT_EQ(held.state, "held");
  // Within the hold, driving it changes nothing.
  EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "held");
  r.end_hold();

  const Outgoing accepted = Rig::outgoing(r.drive(held.id));
  EXPECT_EQ(accepted.state, "accepted");
  EXPECT_EQ(accepted.filing, "deciding");
  const auto inbox = postfix_.inbox("bob");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_NE(inbox[0].find("Subject: Quarterly numbers"), std::string::npos);
  EXPECT_NE(inbox[0].find(held.mid), std::string::npos);
  // The local copy shows at once in the Sent mailbox.
  const std::string local = "mail:out:" + std::to_string(held.id);
  EXPECT_EQ(r.count("SELECT count(*) FROM memberships WHERE a='mail' AND entry='" + local + "' AND box='" + r.sent +
                    "'"),
            1);
  EXPECT_EQ(r.text("SELECT author FROM entries WHERE id='" + local + "'"), "Alice");

  // Postfix files no copy: the account learns that the program appends it.
  EXPECT_EQ(Rig::outgoing(r.drive(held.id)).filing, "pending");
  EXPECT_EQ(r.count("SELECT append_copy FROM smtp_settings WHERE a='mail'"), 1);
  EXPECT_EQ(Rig::outgoing(r.drive(held.id)).filing, "filed");
  EXPECT_EQ(subjects("alice", "Sent"), std::vector<std::string>{"Quarterly numbers"});
  EXPECT_EQ(r.state(held.id), "accepted filed");
  // Nothing is left to do; the message went out once.
  EXPECT_EQ(Rig::outgoing(r.drive(held.id)).filing, "filed");
  EXPECT_EQ(postfix_.inbox("bob", 2).size(), 1u);
}

TEST_F(DeliveryPostfix, AConnectionLostAfterTheDataIsUncertainAndNeverSentAgain) {
  CutProxy proxy({(orvel_testing::source_root() / "tests/servers/smtp_cut.py").string(),
                  authority_.server_pem().string(), authority_.server_key().string(), authority_.ca_pem().string(),
                  std::to_string(postfix_.submissions_port())});
  ASSERT_NE(proxy.port(), 0);
  Rig r(imaps_, proxy.port(), 1);
  const Outgoing held = r.send("Cut short");
  r.end_hold();

  // The server took the message, but its answer never came.
  EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "uncertain");
  ASSERT_EQ(postfix_.inbox("bob").size(), 1u);
  // Looked for in the Sent folder, where this server files nothing: the
  // person decides; nothing is submitted again.
  EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "unconfirmed");
  EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "unconfirmed");
  EXPECT_EQ(postfix_.inbox("bob", 2).size(), 1u);
  EXPECT_TRUE(subjects("alice", "Sent").empty());
}

// A connection lost before the message itself went out (its DATA) left
// nothing the server could deliver: the message goes out again, once. One
// lost at DATA may have gone: uncertain, and never submitted again.
TEST_F(DeliveryPostfix, AConnectionLostBeforeTheDataIsSentAgainOnce) {
  struct Case {
    const char* cut;  // the command the connection ends at
    bool again;
  };
  const std::vector<Case> cases = {{"AUTH", true}, {"MAIL", true}, {"RCPT", true}, {"DATA", false}};
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    CutProxy proxy({(orvel_testing::source_root() / "tests/servers/smtp_cut.py").string(),
                    authority_.server_pem().string(), authority_.server_key().string(), authority_.ca_pem().string(),
                    std::to_string(postfix_.submissions_port()), c.cut});
    ASSERT_NE(proxy.port(), 0);
    Rig r(imaps_, proxy.port(), 1);
    const std::string subject = std::string("Cut at ") + c.cut;
    const Outgoing held = r.send(subject);
    r.end_hold();
    if (c.again) {
      EXPECT_EQ(r.drive(held.id), Outcome(orvel_core::Err(Fault(Fault::Offline{}))));
      EXPECT_EQ(r.state(held.id), "held none");
      ASSERT_TRUE(r.rig.sql("UPDATE smtp_settings SET port=" + std::to_string(postfix_.submissions_port()) +
                            " WHERE a='mail'"));
      r.end_hold();
      EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "accepted");
      ++delivered;
    } else {
      EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "uncertain");
      EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "unconfirmed");
      EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "unconfirmed");
    }
  }
  const auto inbox = postfix_.inbox("bob", delivered + 1);
  ASSERT_EQ(inbox.size(), delivered);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    const std::string line = std::string("Subject: Cut at ") + c.cut + "\r\n";
    std::size_t seen = 0;
    for (const auto& m : inbox) seen += m.find(line) != std::string::npos ? 1 : 0;
    EXPECT_EQ(seen, c.again ? 1u : 0u);
  }
}

// The outgoing settings say TLS from the first byte, but this port wants
// STARTTLS: the handshake fails while the message is submitted. That is no
// refusal of the message: it waits to be tried again, and goes out once the
// settings are right.
TEST_F(DeliveryPostfix, ATlsFailureWhileSubmittingIsTriedAgain) {
  Rig r(imaps_, postfix_.submission_port(), 1);
  const Outgoing held = r.send("Through the right door");
  r.end_hold();
  EXPECT_EQ(r.drive(held.id), Outcome(orvel_core::Err(Fault(Fault::Certificate{}))));
  EXPECT_EQ(r.state(held.id), "held none");
  EXPECT_EQ(r.count("SELECT count(*) FROM submission WHERE id=" + std::to_string(held.id) + " AND failure IS NULL"),
            1);

  ASSERT_TRUE(r.rig.sql("UPDATE smtp_settings SET starttls=1 WHERE a='mail'"));
  r.end_hold();
  EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "accepted");
  const auto inbox = postfix_.inbox("bob");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_NE(inbox[0].find("Subject: Through the right door"), std::string::npos);
}

TEST_F(DeliveryPostfix, AWithdrawnSendSendsNothing) {
  // Taken back within the hold.
  {
    Rig r(imaps_, postfix_.submissions_port(), 1);
    const Outgoing held = r.send("Never mind");
    const auto undone = r.run(cmd::Command(cmd::UndoSend{held.id}));
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_TRUE(std::holds_alternative<Answer::Draft>(undone->v));
    r.end_hold();
    EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "canceled");
  }
  // Withdrawn while its delivery waits to hand it over (the network went
  // away): back in the queue, nothing handed to the server.
  {
    Rig r(imaps_, postfix_.submissions_port(), 1);
    auto [open, gate] = task::oneshot<int>();
    auto resolver = std::make_shared<HeldResolver>(std::move(gate));
    r.w().accounts().providers().resolver = resolver;
    ASSERT_TRUE(r.rig.sql("UPDATE imap_accounts SET public_only=2 WHERE a='mail'"));
    const Outgoing held = r.send("Not yet");
    r.end_hold();
    auto [tx, rx] = task::oneshot<Outcome>();
    const std::uint64_t id = r.w().ask(std::move(tx));
    EXPECT_FALSE(r.start(cmd::Command(cmd::DriveOutgoing{held.id}), id));
    r.rt->block_on([](std::shared_ptr<HeldResolver> held) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 10'000 && !held->waiting(); ++i) co_await task::sleep(std::chrono::milliseconds(1));
    }(resolver));
    ASSERT_TRUE(resolver->waiting());
    r.w().drafts().withdraw_sends(std::string("mail"));
    EXPECT_EQ(r.state(held.id), "held none");
    open.send(1);
    r.drain();
    auto answer = rx.try_take();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Outcome(orvel_core::Err(Fault(Fault::Offline{}))));
    EXPECT_EQ(r.state(held.id), "held none");
  }
  EXPECT_TRUE(postfix_.inbox("bob", 1).empty());
}

// An account's sync turn delivers its due held message before it pulls,
// then files the sent copy the server does not file itself, and pulls.
TEST_F(DeliveryPostfix, TheSyncTurnDeliversTheDueMessageBeforeItPulls) {
  Rig r(imaps_, postfix_.submissions_port(), 1);
  const Outgoing held = r.send("Before the pull");
  r.end_hold();
  auto started = r.rt->block_on([](Worker& w) -> boost::asio::awaitable<orvel_core::Result<void, Fault>> {
    co_return w.sync().start_sync(std::string("mail"), std::nullopt, std::nullopt);
  }(r.w()));
  ASSERT_TRUE(started) << started.error();
  // Nothing pulls while the delivery runs.
  EXPECT_TRUE(r.w().sync().runs().watches.at("mail").delivery_running);
  EXPECT_FALSE(r.w().sync().runs().sync_tasks.contains("mail"));
  r.settle();
  EXPECT_EQ(r.state(held.id), "accepted filed");
  const auto inbox = postfix_.inbox("bob");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_NE(inbox[0].find("Subject: Before the pull"), std::string::npos);
  EXPECT_EQ(subjects("alice", "Sent"), std::vector<std::string>{"Before the pull"});
  // The pull ran after the delivery: the account has its checkpoints.
  EXPECT_GT(r.count("SELECT count(*) FROM checkpoints WHERE a='mail' AND checkpoint IS NOT NULL"), 0);
  EXPECT_EQ(postfix_.inbox("bob", 2).size(), 1u);
}

}  // namespace delivery_postfix_test
}  // namespace orvel_engine::worker
