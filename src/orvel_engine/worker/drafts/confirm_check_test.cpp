// Confirming send checks on a demonstration profile whose first two accounts
// may send; the servers are stand-ins that answer the search.

#include "orvel_engine/worker/drafts/confirm_check.hpp"

#include <gtest/gtest.h>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_engine/worker/drafts/send_check_testing.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {
namespace confirm_check_test {

namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::mail::Outgoing;
using orvel_core::Err;
using orvel_source::Change;
using orvel_source::FoundMail;
using orvel_source::SourceError;
using drafts_testing::answered_as;
using drafts_testing::fault_of;

// What the stand-in servers answer, by account and mailbox.
struct Servers {
  std::map<std::pair<std::string, std::string>, orvel_core::Result<std::optional<FoundMail>, SourceError>> finds;
  std::optional<std::string> stored_mid;  // the sender's server's Message-ID of the sent copy
  std::vector<std::string> looked_for;    // the Message-IDs searched, in order
  std::optional<orvel_api::fault::Fault> open_fault;
  int opens_left = -1;  // servers opened before they become unreachable; -1 for no end
};

class ServerSource : public testing::ForwardingSource {
 public:
  ServerSource(std::unique_ptr<orvel_source::Source> inner, std::string account, std::shared_ptr<Servers> servers)
      : ForwardingSource(std::move(inner)), account_(std::move(account)), servers_(std::move(servers)) {}
  orvel_source::Pending<std::optional<FoundMail>> find_mail(std::string_view mid, std::string_view box) override {
    servers_->looked_for.emplace_back(mid);
    auto found = servers_->finds.find({account_, std::string(box)});
    if (found == servers_->finds.end()) co_return std::optional<FoundMail>();
    co_return found->second;
  }
  orvel_source::Pending<std::optional<std::string>> stored_mid(std::string_view) override {
    co_return servers_->stored_mid;
  }

 private:
  std::string account_;
  std::shared_ptr<Servers> servers_;
};

class ServerOpener : public SourceOpener {
 public:
  explicit ServerOpener(std::shared_ptr<Servers> servers) : servers_(std::move(servers)) {}
  boost::asio::awaitable<orvel_core::Result<FreshSource, Fault>> open_source(const Remote& remote,
                                                                             const std::filesystem::path&) override {
    if (servers_->open_fault) co_return Err(*servers_->open_fault);
    if (servers_->opens_left == 0) co_return Err(Fault(Fault::Offline{}));
    if (servers_->opens_left > 0) --servers_->opens_left;
    if (!remote.demo) co_return Err(Fault(Fault::Invalid{}));
    for (auto& s : source_synthetic::accounts(*remote.demo)) {
      if (s->account.id != remote.account) continue;
      FreshSource opened;
      opened.source = std::make_unique<ServerSource>(std::move(s), remote.account, servers_);
      co_return opened;
    }
    co_return Err(Fault(Fault::Invalid{}));
  }

 private:
  std::shared_ptr<Servers> servers_;
};

// The copy of message `mid` written by `author` to `recipient`, as the
// server of `account` gives it, lying in `in_box`.
FoundMail found_copy(const std::string& account, const std::string& name, const std::string& mid,
               const std::string& author, const std::string& recipient, const std::string& in_box) {
  FoundMail f;
  f.entry = account + ":found:" + name;
  f.conversation = account + ":found-thread:" + name;
  orvel_source::Conversation conversation;
  conversation.id = f.conversation;
  conversation.title = "[Orvel test] Account-to-account delivery";
  conversation.last_ms = 1'700'000'000'000;
  orvel_source::Entry entry;
  entry.id = f.entry;
  entry.conversation = f.conversation;
  entry.author = {"", author};
  entry.to = {{"", recipient}};
  entry.boxes = {in_box};
  entry.date_ms = conversation.last_ms;
  orvel_source::MailHeaders headers;
  headers.mid = mid;
  headers.subject = conversation.title;
  f.changes = {Change(Change::Conversation{conversation}), Change(Change::Entry{entry}),
               Change(Change::Headers{f.entry, headers})};
  return f;
}

struct Rig : send_check_testing::SendCheckRig {
  Rig() { w().sync().runs().set_opener(std::make_shared<ServerOpener>(servers)); }
  std::string box(const std::string& account, const std::string& role) {
    return text("SELECT id FROM collections WHERE a='" + account + "' AND role='" + role + "'");
  }

  // A command through the frame; an answer given now is sent as the owner
  // loop sends it.
  void give(std::uint64_t id, cmd::Command c) {
    auto now = rt->block_on(w().command(id, std::move(c), api::Asker::Local));
    if (now) w().reply(id, std::move(*now));
  }
  // Runs the jobs started so far, and those they start, to their end.
  void drain() {
    rt->block_on([](Worker& w) -> boost::asio::awaitable<void> {
      while (!w.jobs.is_empty()) {
        auto job = co_await w.jobs.async_join_next();
        if (job && *job) co_await w.finish(std::move(**job));
      }
    }(w()));
  }
  // Every answer request `id` received so far.
  std::vector<Outcome> answers_of(std::uint64_t id) {
    while (auto e = rig.events->try_recv())
      if (auto* r = std::get_if<orvel_api::answer::Event::Reply>(&e->v)) seen[r->id].push_back(std::move(r->result));
    return seen[id];
  }
  // A command with its jobs run to their end; every answer it received.
  std::vector<Outcome> asked(cmd::Command c) {
    const std::uint64_t id = ++next;
    give(id, std::move(c));
    drain();
    return answers_of(id);
  }
  // The one answer, as text.
  std::string once(cmd::Command c) {
    auto got = asked(std::move(c));
    if (got.size() != 1) return "answered " + std::to_string(got.size()) + " times";
    if (got[0]) {
      if (auto* s = std::get_if<Answer::SendCheck>(&got[0]->v))
        return std::string("SendCheck") + (s->sent ? " sent" : "") + (s->inbox ? " inbox" : "") +
               (s->threads ? " threads" : "");
    }
    return answered_as(got[0]);
  }

  // A held check from `from` to `to`, then accepted by the server.
  Outgoing accepted_check(const std::string& from, const std::string& to) {
    auto got = asked(cmd::Command(cmd::BeginSendCheck{from, to, false}));
    EXPECT_EQ(got.size(), 1u);
    if (got.empty() || !got[0]) return {};
    auto* held = std::get_if<Answer::Submission>(&got[0]->v);
    EXPECT_TRUE(held);
    if (!held) return {};
    run("UPDATE submission SET state='accepted' WHERE id=" + std::to_string(held->value.id));
    return held->value;
  }

  std::shared_ptr<Servers> servers = std::make_shared<Servers>();
  std::uint64_t next = 100;
  std::map<std::uint64_t, std::vector<Outcome>> seen;
};

// A check from the first account to the second, accepted by the server.
class Confirming : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r.rt);
    ASSERT_EQ(r.accounts.size(), 2u);
    a = r.accounts[0];
    b = r.accounts[1];
    sent = r.box(a, "sent");
    inbox = r.box(b, "inbox");
    ASSERT_EQ(r.count("SELECT count(*) FROM collections WHERE a='" + a + "' AND role='sent'"), 1);
    ASSERT_EQ(r.count("SELECT count(*) FROM collections WHERE a='" + b + "' AND role='inbox'"), 1);
    auto searched = r.w().store.outbox().sent_box(a);
    ASSERT_TRUE(searched);
    ASSERT_EQ(*searched, sent);
    o = r.accepted_check(a, b);
    ASSERT_NE(o.id, 0);
  }

  Rig r;
  std::string a, b, sent, inbox;
  Outgoing o;
};

TEST_F(Confirming, ACheckFoundOnBothSidesIsTakenInAndConfirmed) {
  const auto from = r.address(a);
  const auto to = r.address(b);

  struct Case {
    std::string name;
    std::optional<FoundMail> sent_copy;
    std::optional<FoundMail> inbox_copy;
    std::string answer;
    std::int64_t confirmed;
  };
  std::vector<Case> cases = {
      {"found on neither server yet", std::nullopt, std::nullopt, "SendCheck", 0},
      {"a copy written by someone else", found_copy(a, "s0", o.mid, "else@example.org", to, sent),
       found_copy(b, "i0", o.mid, from, "else@example.org", inbox), "SendCheck", 0},
      {"only the sent copy", found_copy(a, "s1", o.mid, from, to, sent), std::nullopt, "SendCheck sent", 0},
      {"both copies", found_copy(a, "s1", o.mid, from, to, sent), found_copy(b, "i1", o.mid, from, to, inbox),
       "SendCheck sent inbox threads", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.servers->finds.clear();
    if (c.sent_copy) r.servers->finds[{a, sent}] = std::optional<FoundMail>(*c.sent_copy);
    if (c.inbox_copy) r.servers->finds[{b, inbox}] = std::optional<FoundMail>(*c.inbox_copy);
    (void)r.rig.changes();
    EXPECT_EQ(r.once(cmd::Command(cmd::ConfirmSendCheck{o.id})), c.answer);
    EXPECT_EQ(r.count("SELECT confirmed FROM submission WHERE id=" + std::to_string(o.id)), c.confirmed);
    // A copy that is not the check message is never taken in.
    EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE id LIKE '%:found:_0'"), 0);
    EXPECT_FALSE(r.rig.changes().empty());
  }
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE id='" + b + ":found:i1'"), 1);
  // The server's own Message-ID is looked for when it keeps one.
  r.servers->stored_mid = "<rewritten@example.org>";
  r.run("UPDATE submission SET remote_entry='" + a + ":sent-copy' WHERE id=" + std::to_string(o.id));
  r.servers->looked_for.clear();
  r.servers->finds.clear();
  EXPECT_EQ(r.once(cmd::Command(cmd::ConfirmSendCheck{o.id})), "SendCheck");
  EXPECT_EQ(r.servers->looked_for, (std::vector<std::string>{"rewritten@example.org", "rewritten@example.org"}));
}

TEST_F(Confirming, RefusalsAndFailuresAreAnsweredOnceAndConfirmNothing) {
  const auto id = std::to_string(o.id);
  const auto found = found_copy(b, "i1", o.mid, r.address(a), r.address(b), inbox);
  struct Case {
    std::string name;
    std::string setup;  // SQL run first; the check is accepted again after
    std::function<void(Servers&)> servers;
    std::int64_t check;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"no such submission", "", nullptr, o.id + 1000, fault_of(Fault(Fault::Invalid{}))},
      {"still held", "UPDATE submission SET state='held' WHERE id=" + id, nullptr, o.id,
       fault_of(Fault(Fault::Invalid{}))},
      {"not a check message", "UPDATE submission SET check_to=NULL WHERE id=" + id, nullptr, o.id,
       fault_of(Fault(Fault::Invalid{}))},
      {"a reply check of an account to itself",
       "UPDATE submission SET check_to='" + a + "',reply=1 WHERE id=" + id, nullptr, o.id,
       fault_of(Fault(Fault::Invalid{}))},
      {"addressed to more than the receiver",
       "UPDATE submission SET envelope=json_array('" + r.address(b) + "','x@example.org') WHERE id=" + id, nullptr,
       o.id, fault_of(Fault(Fault::Invalid{}))},
      {"the server cannot be opened", "",
       [](Servers& s) { s.open_fault = Fault(Fault::Offline{}); }, o.id, fault_of(Fault(Fault::Offline{}))},
      {"one search fails although the other found it", "",
       [&](Servers& s) {
         s.finds[{b, inbox}] = std::optional<FoundMail>(found);
         s.finds[{a, sent}] = Err(SourceError(SourceError::Offline{}));
       },
       o.id, fault_of(Fault::from(SourceError(SourceError::Offline{})))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *r.servers = Servers{};
    if (!c.setup.empty()) r.run(c.setup);
    if (c.servers) c.servers(*r.servers);
    EXPECT_EQ(r.once(cmd::Command(cmd::ConfirmSendCheck{c.check})), c.answer);
    r.run("UPDATE submission SET state='accepted',check_to='" + b + "',reply=0,envelope=json_array('" +
          r.address(b) + "') WHERE id=" + id);
    EXPECT_EQ(r.count("SELECT count(*) FROM submission WHERE confirmed=1"), 0);
    EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE id LIKE '%:found:%'"), 0);
  }
}

TEST_F(Confirming, AResultForAnAccountAddedAgainMeanwhileIsStale) {
  r.servers->finds[{b, r.box(b, "inbox")}] =
      std::optional<FoundMail>(found_copy(b, "i1", o.mid, r.address(a), r.address(b), r.box(b, "inbox")));
  const std::uint64_t id = 900;
  r.give(id, cmd::ConfirmSendCheck{o.id});
  EXPECT_TRUE(r.answers_of(id).empty());
  // The receiving account is tracked anew while the search runs.
  r.w().sync().runs().watches.erase(b);
  r.w().accounts().track(b);
  r.drain();
  auto got = r.answers_of(id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(answered_as(got[0]), fault_of(Fault(Fault::Stale{})));
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE id LIKE '%:found:%'"), 0);
  EXPECT_EQ(r.count("SELECT confirmed FROM submission WHERE id=" + std::to_string(o.id)), 0);
}

TEST_F(Confirming, TidyingKeepsCopiesItCannotTrashAndCancelsHeldChecksOnlyAtStart) {
  // Test profiles need no read grant for the trash moves.
  r.w().settings.fixture = true;
  r.servers->finds[{a, sent}] = std::optional<FoundMail>(found_copy(a, "s1", o.mid, r.address(a), r.address(b), sent));
  r.servers->finds[{b, inbox}] =
      std::optional<FoundMail>(found_copy(b, "i1", o.mid, r.address(a), r.address(b), inbox));
  // The search opens both servers; the write-back runs after find none.
  r.servers->opens_left = 2;
  EXPECT_EQ(r.once(cmd::Command(cmd::ConfirmSendCheck{o.id})), "SendCheck sent inbox threads");
  // The copies are listed for the trash; these accounts have no trash
  // folder to move them to, so they are kept and the tidying still succeeds.
  auto copies = r.w().store.outbox().check_copies();
  ASSERT_TRUE(copies);
  EXPECT_EQ(*copies, (std::vector<std::pair<std::string, std::vector<std::string>>>{{a, {a + ":found:s1"}},
                                                                                   {b, {b + ":found:i1"}}}));
  EXPECT_EQ(r.count("SELECT count(*) FROM write_job WHERE verb='trash'"), 0);
  ASSERT_TRUE(r.w().drafts().tidy_checks(false));

  // A check still held is left alone after a confirmation and canceled at start.
  auto held = r.asked(cmd::Command(cmd::BeginSendCheck{b, a, false}));
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(answered_as(held[0]), "Submission");
  ASSERT_TRUE(r.w().drafts().tidy_checks(false));
  EXPECT_EQ(r.count("SELECT count(*) FROM submission WHERE state='held'"), 1);
  ASSERT_TRUE(r.w().drafts().tidy_checks(true));
  EXPECT_EQ(r.count("SELECT count(*) FROM submission WHERE state='held'"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM submission WHERE state='canceled'"), 1);
}

TEST(ConfirmCheck, TheAuthorTestLooksAtTheFoundMessageOnly) {
  auto f = found_copy("x", "m", "<m@x>", "Ann@Example.org", "Bo@Example.org", "box");
  struct Case {
    std::string name;
    std::string author;
    std::optional<std::string> recipient;
    bool entry_is_found;
    bool matched;
  } cases[] = {
      {"sender and recipient in another letter case", "ann@example.ORG", "BO@example.org", true, true},
      {"no recipient asked for", "ann@example.org", std::nullopt, true, true},
      {"another sender", "cy@example.org", std::nullopt, true, false},
      {"another recipient", "ann@example.org", "cy@example.org", true, false},
      {"a change about another message", "ann@example.org", "bo@example.org", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = f;
    if (!c.entry_is_found) found.entry = "x:other";
    std::optional<std::string_view> recipient;
    if (c.recipient) recipient = *c.recipient;
    EXPECT_EQ(submission::matched_author(found, c.author, recipient), c.matched);
  }
}

}  // namespace confirm_check_test
}  // namespace orvel_engine::worker
