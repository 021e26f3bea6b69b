#include "orvel_engine/worker/mail/write.hpp"

#include <gtest/gtest.h>

#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"

#include <deque>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {
namespace mail_write_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::mail::Job;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Action;
using orvel_source::Change;
using orvel_source::FailureKind;
using orvel_source::MoveFate;
using orvel_source::Outcome;
using orvel_source::Pending;
using orvel_source::SourceError;
using mail::Patches;
using mail::Settlement;

using Probe = Result<std::optional<std::vector<Change>>, SourceError>;
using Report = Result<orvel_source::ApplyReport, SourceError>;

constexpr std::string_view kEntry = "acct:e1";
const std::string kInbox = "acct:box:INBOX";
const std::string kArchive = "acct:box:Archive";

// What the stand-in provider answers, in order (the last answer of each kind
// repeats), and what it was asked.
struct Script {
  std::deque<Probe> probes;
  std::deque<Report> applies;
  std::deque<Result<MoveFate, SourceError>> fates;
  Result<std::string, SourceError> witness = std::string("w-1");

  std::vector<std::string> probed;
  std::vector<orvel_source::BoundOperation> applied;
  std::vector<std::string> located;  // the witnesses locate_move was given
  int witnesses_asked = 0;
};

template <class T>
T next(std::deque<T>& answers) {
  if (answers.empty()) return Err(SourceError(SourceError::Unsupported{}));
  T out = answers.front();
  if (answers.size() > 1) answers.pop_front();
  return out;
}

class ScriptedSource : public testing::QuietSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> script) : s_(std::move(script)) {}
  Pending<std::string> move_witness(std::string_view, std::string_view) override {
    ++s_->witnesses_asked;
    co_return s_->witness;
  }
  Pending<MoveFate> locate_move(std::string_view, std::string_view, std::string_view witness) override {
    s_->located.emplace_back(witness);
    co_return next(s_->fates);
  }
  Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation operation) override {
    s_->applied.push_back(std::move(operation));
    co_return next(s_->applies);
  }
  Pending<std::optional<std::vector<Change>>> probe(orvel_source::ProbeRequest request) override {
    EXPECT_EQ(request.targets.size(), 1u);
    EXPECT_FALSE(request.options);
    if (!request.targets.empty()) {
      EXPECT_FALSE(request.targets.front().hint);
      s_->probed.push_back(request.targets.front().id);
    }
    co_return next(s_->probes);
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptOpener : public SourceOpener {
 public:
  asio::awaitable<Result<std::unique_ptr<orvel_source::Source>, Fault>> source(const Remote&,
                                                                              const std::filesystem::path&) override {
    if (refuse) co_return Err(*refuse);
    co_return std::unique_ptr<orvel_source::Source>(std::make_unique<ScriptedSource>(script));
  }
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::optional<Fault> refuse;
};

Probe place(std::vector<std::string> boxes, bool unread = false, bool starred = false,
            std::string entry = std::string(kEntry)) {
  std::vector<Change> changes{Change(Change::Place{std::move(entry), std::move(boxes), unread, starred})};
  return Probe(std::optional<std::vector<Change>>(std::move(changes)));
}
Probe no_message() { return Probe(std::optional<std::vector<Change>>()); }

Report reported(Outcome outcome, std::optional<std::string> replacement = std::nullopt,
                std::string entry = std::string(kEntry)) {
  return Report(orvel_source::ApplyReport{orvel_source::TargetResult{std::move(entry), std::move(replacement), outcome}});
}

std::string box(const std::string& id) { return "box:" + id; }

Job job(std::string verb, Patches patches, std::string state = "queued") {
  Job j;
  j.id = 42;
  j.a = "acct";
  j.entry = std::string(kEntry);
  j.thread = "acct:t1";
  j.verb = std::move(verb);
  j.dest = kArchive;
  j.state = std::move(state);
  j.patches = std::move(patches);
  return j;
}

// A move from the inbox to the archive.
Job move_job(std::string state = "queued") {
  return job("move", {{box(kArchive), false, true}, {box(kInbox), true, false}}, std::move(state));
}

// How the owner answers the claim.
enum class Owner { Claims, Refuses, Stale, Drops };

struct Claimed {
  Patches records;
  std::optional<std::string> witness;
  std::uint64_t run = 0;
};

struct Wrote {
  Result<Settlement, Fault> outcome = Err(Fault(Fault::Closed{}));
  std::vector<Claimed> claims;
  std::optional<Done::MailWrite> done;
};

// Runs the write task of `j` as task number 7 against the opener's script.
Wrote write(const std::shared_ptr<ScriptOpener>& opener, Job j, Owner owner = Owner::Claims) {
  auto built = task::Runtime::build({});
  EXPECT_TRUE(built);
  auto& rt = *built;
  auto [tx, rx] = task::channel<Push>(kPushQueue);
  mail::WriteTask in{Remote{Remote::Kind::Imap, "acct"}, "/nowhere", opener, std::move(j), 7, std::move(tx)};
  auto body = rt->spawn(mail::write_task(std::move(in)));
  Wrote wrote;
  auto done = rt->block_on([](task::JoinHandle<Done>& body, task::Receiver<Push>& rx, Owner owner,
                              Wrote& wrote) -> asio::awaitable<std::optional<Done>> {
    // The owner's side until the task lets go of its sender.
    for (;;) {
      auto push = co_await rx.async_recv();
      if (!push) break;
      auto* c = std::get_if<Push::ClaimJob>(&push->v);
      if (!c) continue;
      EXPECT_EQ(c->job.id, 42);
      wrote.claims.push_back(Claimed{c->records, c->claim, c->run});
      if (owner == Owner::Claims) c->reply.send(Result<bool, Fault>(true));
      if (owner == Owner::Refuses) c->reply.send(Result<bool, Fault>(false));
      if (owner == Owner::Stale) c->reply.send(Result<bool, Fault>(Err(Fault(Fault::Stale{}))));
    }
    auto joined = co_await body.async_join();
    if (!joined) co_return std::nullopt;
    co_return std::move(*joined);
  }(body, rx, owner, wrote));
  rt->shutdown();
  if (done) {
    if (auto* d = std::get_if<Done::MailWrite>(&done->v)) {
      wrote.outcome = d->outcome;
      wrote.done = std::move(*d);
    }
  }
  EXPECT_TRUE(wrote.done);
  return wrote;
}

std::string state_of(const Wrote& w) { return w.outcome ? w.outcome->final_state : "fault " + w.outcome.error().code(); }

TEST(MailWrite, AProviderAlreadyAsDesiredSettlesWithoutAClaim) {
  for (const auto& [state, want] : {std::pair{"queued", "satisfied"}, std::pair{"uncertain", "applied"}}) {
    SCOPED_TRACE(state);
    auto opener = std::make_shared<ScriptOpener>();
    opener->script->probes = {place({kInbox}, false, true)};
    auto wrote = write(opener, job("flag", {{"starred", false, true}, {"unread", true, false}}, state));
    EXPECT_EQ(state_of(wrote), want);
    EXPECT_FALSE(wrote.outcome->new_entry);
    EXPECT_TRUE(wrote.claims.empty());
    EXPECT_TRUE(opener->script->applied.empty());
    // The finished value carries the job and the task number.
    EXPECT_EQ(wrote.done->account, "acct");
    EXPECT_EQ(wrote.done->run, 7u);
    EXPECT_EQ(wrote.done->job.id, 42);
  }
}

TEST(MailWrite, AnUncertainMoveIsLookedForAtItsDestinationFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> witness;
    std::optional<Result<MoveFate, SourceError>> fate;
    std::string want;
    std::optional<std::string> new_entry;
    std::size_t probes;
  };
  const std::vector<Case> cases = {
      {"without a witness", std::nullopt, std::nullopt, "conflict", std::nullopt, 0},
      {"found at the destination", "w-0", MoveFate(MoveFate::Moved{"acct:e9"}), "applied", "acct:e9", 0},
      {"the source cannot tell", "w-0", MoveFate(MoveFate::Undetermined{}), "conflict", std::nullopt, 0},
      {"not moved, and gone meanwhile", "w-0", MoveFate(MoveFate::Unmoved{}), "conflict", std::nullopt, 1},
      {"the source fails", "w-0", Result<MoveFate, SourceError>(Err(SourceError(SourceError::Offline{}))),
       "fault offline", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opener = std::make_shared<ScriptOpener>();
    if (c.fate) opener->script->fates = {*c.fate};
    opener->script->probes = {no_message()};
    Job j = move_job("uncertain");
    j.witness = c.witness;
    auto wrote = write(opener, j);
    EXPECT_EQ(state_of(wrote), c.want);
    if (wrote.outcome) {
      EXPECT_EQ(wrote.outcome->new_entry, c.new_entry);
    }
    EXPECT_EQ(opener->script->probed.size(), c.probes);
    EXPECT_EQ(opener->script->located, c.witness ? std::vector<std::string>{*c.witness} : std::vector<std::string>{});
    EXPECT_TRUE(wrote.claims.empty());
  }

  // Still where it was: written again in full, with the stored witness.
  auto opener = std::make_shared<ScriptOpener>();
  opener->script->fates = {MoveFate(MoveFate::Unmoved{})};
  opener->script->probes = {place({kInbox, kArchive}), place({kArchive}, false, false, "acct:e2")};
  opener->script->applies = {reported(Outcome::Applied, "acct:e2")};
  Job j = move_job("uncertain");
  j.witness = "w-0";
  auto wrote = write(opener, j);
  EXPECT_EQ(state_of(wrote), "applied");
  EXPECT_EQ(wrote.outcome->new_entry, "acct:e2");
  EXPECT_EQ(opener->script->witnesses_asked, 0);
  ASSERT_EQ(wrote.claims.size(), 1u);
  EXPECT_EQ(wrote.claims[0].records, j.patches);
  EXPECT_FALSE(wrote.claims[0].witness);
  EXPECT_EQ(wrote.claims[0].run, 7u);
  ASSERT_EQ(opener->script->applied.size(), 1u);
  EXPECT_EQ(opener->script->applied[0].action, Action(Action::Move{kInbox, kArchive}));
  EXPECT_EQ(opener->script->probed, (std::vector<std::string>{"acct:e1", "acct:e2"}));
}

TEST(MailWrite, AnUncertainJobWithAnUndoWaitingIsCanceledOnlyWhenNothingTookEffect) {
  const Patches patches = {{"starred", false, true}, {"unread", true, false}};
  Job j = job("flag", patches, "uncertain");
  j.undo_requested = true;
  {
    SCOPED_TRACE("nothing took effect");
    auto opener = std::make_shared<ScriptOpener>();
    opener->script->probes = {place({}, true, false)};
    auto wrote = write(opener, j);
    EXPECT_EQ(state_of(wrote), "canceled");
    EXPECT_TRUE(wrote.claims.empty());
    EXPECT_TRUE(opener->script->applied.empty());
  }
  {
    SCOPED_TRACE("the star took effect");
    auto opener = std::make_shared<ScriptOpener>();
    opener->script->probes = {place({}, true, true), place({}, false, true)};
    opener->script->applies = {reported(Outcome::Applied)};
    auto wrote = write(opener, j);
    EXPECT_EQ(state_of(wrote), "applied");
    ASSERT_EQ(wrote.claims.size(), 1u);
    EXPECT_EQ(wrote.claims[0].records, patches);  // the whole list, not what remains
    ASSERT_EQ(opener->script->applied.size(), 1u);
    EXPECT_EQ(opener->script->applied[0].action, Action(Action::Read{true}));
  }
}

TEST(MailWrite, APartialUndoIsNotWritten) {
  Job j = job("flag", {{"starred", true, false}, {"unread", false, true}});
  j.inverse = 41;
  auto opener = std::make_shared<ScriptOpener>();
  opener->script->probes = {place({}, true, true)};
  auto wrote = write(opener, j);
  EXPECT_EQ(state_of(wrote), "conflict");
  EXPECT_TRUE(wrote.claims.empty());
  EXPECT_TRUE(opener->script->applied.empty());

  // An undo of which nothing is in effect yet is written.
  opener = std::make_shared<ScriptOpener>();
  opener->script->probes = {place({}, false, true), place({}, true, false)};
  opener->script->applies = {reported(Outcome::Applied)};
  wrote = write(opener, j);
  EXPECT_EQ(state_of(wrote), "applied");
  EXPECT_EQ(wrote.claims.size(), 1u);
}

TEST(MailWrite, TrashingAlsoTakesTheMessageOutOfTheInbox) {
  const std::string inbox = "acct:g:l:INBOX";
  const std::string trash = "acct:g:l:TRASH";
  const Patches patches = {{box(trash), false, true}};
  {
    SCOPED_TRACE("a queued trash of a message in the inbox");
    auto opener = std::make_shared<ScriptOpener>();
    opener->script->probes = {place({inbox, "acct:g:l:Work"}), place({trash, "acct:g:l:Work"})};
    opener->script->applies = {reported(Outcome::Applied)};
    auto wrote = write(opener, job("trash", patches));
    EXPECT_EQ(state_of(wrote), "applied");
    const Patches written = {{box(trash), false, true}, {box(inbox), true, false}};
    ASSERT_EQ(wrote.claims.size(), 1u);
    EXPECT_EQ(wrote.claims[0].records, written);
    ASSERT_EQ(opener->script->applied.size(), 1u);
    const auto& op = opener->script->applied[0];
    EXPECT_EQ(op.action, Action(Action::Trash{}));
    EXPECT_EQ(op.changes, (std::vector<orvel_source::MembershipChange>{{"acct:e1", trash, false, true},
                                                                       {"acct:e1", inbox, true, false}}));
  }
  {
    SCOPED_TRACE("the read-back expects it out of the inbox");
    auto opener = std::make_shared<ScriptOpener>();
    opener->script->probes = {place({inbox}), place({inbox, trash})};
    opener->script->applies = {reported(Outcome::Applied)};
    auto wrote = write(opener, job("trash", patches));
    EXPECT_EQ(state_of(wrote), "conflict");
    EXPECT_EQ(opener->script->applied.size(), 2u);
  }
  for (const auto& [name, state, boxes] :
       {std::tuple{"not in the inbox", "queued", std::vector<std::string>{"acct:g:l:Work"}},
        std::tuple{"an earlier attempt's", "uncertain", std::vector<std::string>{inbox}}}) {
    SCOPED_TRACE(name);
    auto opener = std::make_shared<ScriptOpener>();
    opener->script->probes = {place(boxes), place({trash})};
    opener->script->applies = {reported(Outcome::Applied)};
    auto wrote = write(opener, job("trash", patches, state));
    EXPECT_EQ(state_of(wrote), "applied");
    ASSERT_EQ(wrote.claims.size(), 1u);
    EXPECT_EQ(wrote.claims[0].records, patches);
  }
}

TEST(MailWrite, NothingIsWrittenUnlessTheOwnerClaimsTheJob) {
  struct Case {
    const char* name;
    Owner owner;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"claimed", Owner::Claims, "applied"},
      {"no longer in the state read", Owner::Refuses, "canceled"},
      {"the run was replaced", Owner::Stale, "fault stale"},
      {"the owner dropped the reply", Owner::Drops, "fault closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opener = std::make_shared<ScriptOpener>();
    opener->script->probes = {place({}, true), place({}, false)};
    opener->script->applies = {reported(Outcome::Applied)};
    auto wrote = write(opener, job("flag", {{"unread", true, false}}), c.owner);
    EXPECT_EQ(state_of(wrote), c.want);
    const Patches remaining = {{"unread", true, false}};
    ASSERT_EQ(wrote.claims.size(), 1u);
    EXPECT_EQ(wrote.claims[0].records, remaining);
    EXPECT_EQ(opener->script->applied.size(), c.owner == Owner::Claims ? 1u : 0u);
  }
  // A source that does not open asks nothing.
  auto opener = std::make_shared<ScriptOpener>();
  opener->refuse = Fault(Fault::AuthRequired{});
  auto wrote = write(opener, job("flag", {{"unread", true, false}}));
  EXPECT_EQ(state_of(wrote), "fault authRequired");
  EXPECT_TRUE(wrote.claims.empty());
}

TEST(MailWrite, AReadBackThatDiffersIsTriedTwiceExceptForMovesAndUndos) {
  Job undo = job("flag", {{"unread", true, false}});
  undo.inverse = 41;
  struct Case {
    const char* name;
    Job job;
    Probe stays;  // what every read-back shows
    std::size_t applies;
  };
  const std::vector<Case> cases = {
      {"a flag", job("flag", {{"unread", true, false}}), place({}, true), 2},
      {"a label", job("labels", {{box("acct:g:l:Work"), false, true}}), place({}), 2},
      {"a move", move_job(), place({kInbox}), 1},
      {"an undo", undo, place({}, true), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opener = std::make_shared<ScriptOpener>();
    opener->script->probes = {c.stays};
    opener->script->applies = {reported(Outcome::Applied)};
    auto wrote = write(opener, c.job);
    EXPECT_EQ(state_of(wrote), "conflict");
    EXPECT_EQ(opener->script->applied.size(), c.applies);
    EXPECT_EQ(opener->script->probed.size(), 1 + c.applies);
  }
  // The second attempt that takes effect settles the job.
  auto opener = std::make_shared<ScriptOpener>();
  opener->script->probes = {place({}, true), place({}, true), place({}, false)};
  opener->script->applies = {reported(Outcome::Satisfied)};
  auto wrote = write(opener, job("flag", {{"unread", true, false}}));
  EXPECT_EQ(state_of(wrote), "applied");
  EXPECT_EQ(opener->script->applied.size(), 2u);
  EXPECT_EQ(opener->script->applied[0], opener->script->applied[1]);
}

TEST(MailWrite, AMoveCarriesItsWitnessAndIsFoundByItWhenUncertain) {
  auto opener = std::make_shared<ScriptOpener>();
  opener->script->witness = std::string("w-7");
  opener->script->fates = {MoveFate(MoveFate::Moved{"acct:e5"})};
  opener->script->probes = {place({kInbox}), place({kArchive}, false, false, "acct:e5")};
  opener->script->applies = {reported(Outcome::Uncertain)};
  auto wrote = write(opener, move_job());
  EXPECT_EQ(state_of(wrote), "applied");
  EXPECT_EQ(wrote.outcome->new_entry, "acct:e5");
  ASSERT_EQ(wrote.claims.size(), 1u);
  EXPECT_EQ(wrote.claims[0].witness, "w-7");
  EXPECT_EQ(opener->script->located, std::vector<std::string>{"w-7"});
  EXPECT_EQ(opener->script->probed, (std::vector<std::string>{"acct:e1", "acct:e5"}));

  // A witness that cannot be made stops the write before the claim.
  opener = std::make_shared<ScriptOpener>();
  opener->script->witness = Err(SourceError(SourceError::Refused{}));
  opener->script->probes = {place({kInbox})};
  wrote = write(opener, move_job());
  EXPECT_EQ(state_of(wrote), "fault serverRefused");
  EXPECT_TRUE(wrote.claims.empty());

  // A copy that could not be confirmed is not read back.
  opener = std::make_shared<ScriptOpener>();
  opener->script->probes = {place({kInbox})};
  opener->script->applies = {reported(Outcome::CopiedUnconfirmed, "acct:e5")};
  wrote = write(opener, move_job());
  EXPECT_EQ(state_of(wrote), "copied-unconfirmed");
  EXPECT_FALSE(wrote.outcome->new_entry);
  EXPECT_EQ(opener->script->probed.size(), 1u);
}

TEST(MailWrite, AReportNotOfThisOneMessageIsInvalid) {
  const orvel_source::TargetResult mine{std::string(kEntry), std::nullopt, Outcome::Applied};
  const orvel_source::TargetResult other{"acct:e2", std::nullopt, Outcome::Applied};
  const std::vector<std::pair<const char*, orvel_source::ApplyReport>> cases = {
      {"two results", {mine, mine}},
      {"another message", {other}},
      {"no result", {}},
  };
  for (const auto& [name, report] : cases) {
    SCOPED_TRACE(name);
    auto opener = std::make_shared<ScriptOpener>();
    opener->script->probes = {place({}, true), place({}, false)};
    opener->script->applies = {Report(report)};
    auto wrote = write(opener, job("flag", {{"unread", true, false}}));
    EXPECT_EQ(state_of(wrote), "fault invalid");
    EXPECT_EQ(opener->script->probed.size(), 1u);
  }
}

TEST(MailWrite, AFailedApplyIsToldApart) {
  const SourceError not_found(SourceError::Provider{
      orvel_source::ProviderFailure{FailureKind::NotFound, 404, "notFound", "global", std::nullopt}});
  struct Case {
    const char* name;
    SourceError error;
    Probe after;  // the read-back after the failure
    std::string want;
    std::size_t probes;
  };
  const std::vector<Case> cases = {
      {"the provider cannot tell", SourceError(SourceError::Uncertain{}), place({}), "fault offline", 1},
      {"gone, and so it is", SourceError(SourceError::Gone{}), no_message(), "gone", 2},
      {"gone, but still there", SourceError(SourceError::Gone{}), place({}), "fault actionTargetRefused", 2},
      {"not found, but still there", not_found, place({}), "fault actionTargetRefused", 2},
      {"not found, and so it is", not_found, no_message(), "gone", 2},
      {"offline", SourceError(SourceError::Offline{}), place({}), "fault offline", 1},
      {"refused", SourceError(SourceError::Refused{}), place({}), "fault serverRefused", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opener = std::make_shared<ScriptOpener>();
    opener->script->probes = {place({}, true), c.after};
    opener->script->applies = {Report(Err(c.error))};
    auto wrote = write(opener, job("flag", {{"unread", true, false}}));
    EXPECT_EQ(state_of(wrote), c.want);
    EXPECT_EQ(opener->script->probed.size(), c.probes);
    EXPECT_EQ(opener->script->applied.size(), 1u);
    if (!wrote.outcome) {
      if (const auto* p = std::get_if<Fault::Provider>(&wrote.outcome.error().v);
          p && p->value.reason == std::string_view("actionTargetRefused")) {
        EXPECT_EQ(p->value.kind, FailureKind::Refused);
        EXPECT_FALSE(p->value.status);
        EXPECT_EQ(p->value.domain, std::string_view("client"));
      }
    }
  }
  // A message gone before anything was written.
  auto opener = std::make_shared<ScriptOpener>();
  opener->script->probes = {no_message()};
  auto wrote = write(opener, job("flag", {{"unread", true, false}}));
  EXPECT_EQ(state_of(wrote), "gone");
  EXPECT_TRUE(wrote.claims.empty());
}

TEST(MailWriteInspect, OnlyOnePlaceOfThisVeryMessageIsItsState) {
  auto built = task::Runtime::build({});
  ASSERT_TRUE(built);
  auto& rt = *built;
  const std::string entry(kEntry);
  const Change flags(Change::Flags{entry, true, false});
  const Change elsewhere(Change::Place{"acct:e2", {kInbox}, true, false});
  const Change here(Change::Place{entry, {kInbox, kArchive}, true, false});
  struct Case {
    const char* name;
    Probe answer;
    Result<std::optional<mail::Observed>, SourceError> want;
  };
  const std::vector<Case> cases = {
      {"gone", no_message(), std::optional<mail::Observed>()},
      {"its place", Probe(std::optional(std::vector<Change>{here})),
       std::optional(mail::Observed{true, false, {kInbox, kArchive}})},
      {"two changes", Probe(std::optional(std::vector<Change>{here, here})), Err(SourceError(SourceError::Protocol{}))},
      {"no change", Probe(std::optional(std::vector<Change>{})), Err(SourceError(SourceError::Protocol{}))},
      {"another message", Probe(std::optional(std::vector<Change>{elsewhere})),
       Err(SourceError(SourceError::Protocol{}))},
      {"flags only", Probe(std::optional(std::vector<Change>{flags})), Err(SourceError(SourceError::Protocol{}))},
      {"a failure", Probe(Err(SourceError(SourceError::Offline{}))), Err(SourceError(SourceError::Offline{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    script->probes = {c.answer};
    ScriptedSource source(script);
    auto got = rt->block_on(mail::inspect(source, entry));
    EXPECT_EQ(got, c.want);
  }
  rt->shutdown();
}

TEST(MailWriteObserved, EachFieldReadsItsValue) {
  const mail::Observed state{true, false, {"acct:box:INBOX", "acct:g:l:Work"}};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"unread", true},
      {"starred", false},
      {"box:acct:box:INBOX", true},
      {"box:acct:g:l:Work", true},
      {"box:acct:g:l:", false},
      {"box:", false},
      {"acct:box:INBOX", false},
      {"read", false},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    EXPECT_EQ(mail::observed(state, field), want);
  }
  EXPECT_FALSE(mail::observed(mail::Observed{false, true, {}}, "unread"));
  EXPECT_TRUE(mail::observed(mail::Observed{false, true, {}}, "starred"));
}

TEST(MailWriteBound, EveryVerbHasItsAction) {
  const std::string work = "acct:g:l:Work";
  struct Case {
    const char* verb;
    Patches patches;
    std::optional<Action> want;  // none: Invalid
  };
  const std::vector<Case> cases = {
      {"flag", {{"starred", false, true}, {"unread", true, false}}, Action(Action::Read{true})},
      {"flag", {{"unread", false, true}, {"unread", true, false}}, Action(Action::Read{false})},
      {"flag", {{"starred", true, false}}, Action(Action::Star{false})},
      {"flag", {{"starred", false, true}}, Action(Action::Star{true})},
      {"flag", {{box(work), false, true}}, std::nullopt},
      {"flag", {}, std::nullopt},
      {"labels", {{box(work), false, true}, {box(kInbox), true, false}}, Action(Action::AddLabel{work})},
      {"labels", {{"unread", true, false}, {box(work), true, false}}, Action(Action::RemoveLabel{work})},
      {"labels", {{"unread", true, false}}, std::nullopt},
      {"move", {{box(kArchive), false, true}, {box(kInbox), true, false}}, Action(Action::Move{kInbox, kArchive})},
      {"move", {{box(kArchive), false, true}}, std::nullopt},
      {"trash", {}, Action(Action::Trash{})},
      {"untrash", {{box("acct:g:l:TRASH"), true, false}}, Action(Action::Restore{})},
      {"archive", {{box(kInbox), true, false}}, std::nullopt},
      {"read", {{"unread", true, false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " with " + std::to_string(c.patches.size()) + " patches");
    auto op = mail::bound(job(c.verb, c.patches), c.patches);
    if (!c.want) {
      ASSERT_FALSE(op);
      EXPECT_EQ(op.error(), Fault(Fault::Invalid{}));
      continue;
    }
    ASSERT_TRUE(op);
    EXPECT_EQ(op->action, *c.want);
    EXPECT_EQ(op->id, "42");
    EXPECT_EQ(op->targets, (std::vector<orvel_source::Target>{{std::string(kEntry), std::nullopt}}));
    std::vector<orvel_source::MembershipChange> changes;
    for (const auto& [field, before, desired] : c.patches)
      if (field.starts_with("box:")) changes.push_back({std::string(kEntry), field.substr(4), before, desired});
    EXPECT_EQ(op->changes, changes);
  }
  // The key of a job with a negative number.
  Job negative = job("trash", {});
  negative.id = -3;
  auto op = mail::bound(negative, {});
  ASSERT_TRUE(op);
  EXPECT_EQ(op->id, "-3");
}

TEST(MailWriteFinish, EveryOutcomeHasItsVerdict) {
  using orvel_source::ProviderFailure;
  auto provider = [](FailureKind kind) {
    return Fault(Fault::Provider{ProviderFailure{kind, 403, "someReason", "global", std::nullopt}});
  };
  struct Case {
    const char* name;
    const char* verb;
    Result<Settlement, Fault> outcome;
    std::optional<mail::Verdict> want;
  };
  const mail::Verdict conflict{"conflict", std::nullopt, std::nullopt};
  const mail::Verdict refused{"conflict", std::nullopt, "someReason"};
  const std::vector<Case> cases = {
      {"settled", "move", Settlement{"applied", "acct:e2"}, mail::Verdict{"applied", "acct:e2", std::nullopt}},
      {"settled gone", "flag", Settlement{"gone", std::nullopt}, mail::Verdict{"gone", std::nullopt, std::nullopt}},
      {"permission", "flag", Err(provider(FailureKind::Permission)), refused},
      {"invalid request", "flag", Err(provider(FailureKind::InvalidRequest)), refused},
      {"refused", "flag", Err(provider(FailureKind::Refused)), refused},
      {"not found", "flag", Err(provider(FailureKind::NotFound)), std::nullopt},
      {"rate limited", "flag", Err(provider(FailureKind::RateLimited)), std::nullopt},
      {"unavailable", "flag", Err(provider(FailureKind::Unavailable)), std::nullopt},
      {"invalid response", "flag", Err(provider(FailureKind::InvalidResponse)), std::nullopt},
      {"limit", "flag", Err(provider(FailureKind::Limit)), std::nullopt},
      {"server refused", "flag", Err(Fault(Fault::ServerRefused{})), mail::Verdict{"conflict", std::nullopt, "serverRefused"}},
      {"stale move", "move", Err(Fault(Fault::Stale{})), conflict},
      {"stale flag", "flag", Err(Fault(Fault::Stale{})), mail::Verdict{"gone", std::nullopt, std::nullopt}},
      {"invalid", "labels", Err(Fault(Fault::Invalid{})), conflict},
      {"busy", "flag", Err(Fault(Fault::Busy{})), std::nullopt},
      {"offline", "flag", Err(Fault(Fault::Offline{})), std::nullopt},
      {"auth", "flag", Err(Fault(Fault::AuthRequired{})), std::nullopt},
      {"certificate", "flag", Err(Fault(Fault::Certificate{})), std::nullopt},
      {"credentials", "flag", Err(Fault(Fault::Credentials{})), std::nullopt},
      {"rate limit", "flag", Err(Fault(Fault::RateLimited{30})), std::nullopt},
      {"read only", "flag", Err(Fault(Fault::ReadOnly{})), std::nullopt},
      {"storage", "flag", Err(Fault(Fault::Storage{})), std::nullopt},
      {"full", "flag", Err(Fault(Fault::Full{})), std::nullopt},
      {"closed", "flag", Err(Fault(Fault::Closed{})), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mail::verdict(job(c.verb, {}), c.outcome), c.want);
  }
}

// A worker with one demonstration account whose run a write task holds as
// task number 7, and one job of that account in `state`.
struct FinishRig : job_rig::JobRig {
  explicit FinishRig(const char* state = "sending") : JobRig(20261221) {
    run("INSERT INTO write_group VALUES(1,'" + account + "',0,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'e','t','flag','','" + state + "');");
    Watch& held = watch();
    held.run = 7;
    held.writing = true;
    held.asked = std::nullopt;
    // A stand-in for the write task that holds the run.
    auto handle = w().jobs.spawn(rt->executor(), []() -> asio::awaitable<Done> {
      co_await task::sleep(std::chrono::hours(1));
      co_return Done();
    }());
    w().sync().runs().sync_tasks.insert_or_assign(account, std::move(handle));
  }
  Watch& watch() { return w().sync().runs().watches.at(account); }
  std::string job_state() {
    auto s = w().store.connection().query_one<std::string>("SELECT state FROM write_job WHERE j=1");
    return s ? *s : "none";
  }
  Done::MailWrite done(std::uint64_t run, Result<Settlement, Fault> outcome) {
    Job j = job("flag", {{"unread", true, false}}, "queued");
    j.id = 1;
    j.a = account;
    j.thread = "t";
    return Done::MailWrite{account, run, std::move(j), std::move(outcome)};
  }
};

TEST(MailWriteFinish, AResultOfAReplacedRunChangesNothing) {
  FinishRig r;
  ASSERT_FALSE(r.account.empty());
  for (auto outcome : {Result<Settlement, Fault>(Settlement{"applied", std::nullopt}),
                       Result<Settlement, Fault>(Err(Fault(Fault::Offline{})))}) {
    auto d = r.done(6, outcome);
    r.w().sync().finish_mail(d);
    EXPECT_EQ(r.job_state(), "sending");
    EXPECT_TRUE(r.watch().writing);
    EXPECT_EQ(r.watch().run, 7u);
    EXPECT_TRUE(r.w().sync().runs().sync_tasks.contains(r.account));
  }
  // Nor does one of an account removed meanwhile.
  r.w().sync().runs().watches.erase(r.account);
  auto d = r.done(7, Err(Fault(Fault::Offline{})));
  r.w().sync().finish_mail(d);
  EXPECT_EQ(r.job_state(), "sending");
}

TEST(MailWriteFinish, ATransientFaultLeavesTheAccountsWritesInDoubtAndEndsTheRun) {
  FinishRig r;
  ASSERT_FALSE(r.account.empty());
  auto d = r.done(7, Err(Fault(Fault::Offline{})));
  r.w().sync().finish_mail(d);
  EXPECT_EQ(r.job_state(), "uncertain");
  EXPECT_FALSE(r.watch().writing);
  EXPECT_FALSE(r.w().sync().runs().sync_tasks.contains(r.account));
}

TEST(MailWriteFinish, AVerdictIsStoredAndTheRunStartsAgain) {
  const Fault refused(Fault::Provider{orvel_source::ProviderFailure{FailureKind::Refused, std::nullopt,
                                                                    "actionTargetRefused", "client", std::nullopt}});
  struct Case {
    const char* name;
    Result<Settlement, Fault> outcome;
    std::string state;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"satisfied", Settlement{"satisfied", std::nullopt}, "satisfied", std::nullopt},
      {"refused", Err(refused), "rejected", "rejected:actionTargetRefused"},
      {"not confirmed", Settlement{"copied-unconfirmed", std::nullopt}, "rejected", std::nullopt},
      {"vanished", Err(Fault(Fault::Stale{})), "gone", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinishRig r;
    ASSERT_FALSE(r.account.empty());
    auto d = r.done(7, c.outcome);
    r.rt->block_on([](Worker& w, Done::MailWrite& d) -> asio::awaitable<void> {
      w.sync().finish_mail(d);
      co_return;
    }(r.w(), d));
    EXPECT_EQ(r.job_state(), c.state);
    if (c.reason) {
      auto reason = r.w().store.connection().query_one<std::string>("SELECT reason FROM write_job WHERE j=1");
      ASSERT_TRUE(reason);
      EXPECT_EQ(*reason, *c.reason);
    }
    // The run is started again with its parameters: the next job, or a pull.
    EXPECT_FALSE(r.watch().writing);
    EXPECT_TRUE(r.w().sync().runs().sync_tasks.contains(r.account));
    EXPECT_NE(r.watch().run, 7u);
  }
  // A job the store cannot read again ends the run with that fault.
  FinishRig r;
  auto d = r.done(7, Settlement{"applied", std::nullopt});
  d.job.id = 99;
  r.w().sync().finish_mail(d);
  EXPECT_EQ(r.job_state(), "sending");
  EXPECT_FALSE(r.watch().writing);
  EXPECT_FALSE(r.w().sync().runs().sync_tasks.contains(r.account));
}

// Sync::start_write as the owner calls it, on the rig's runtime.
Result<void, Fault> start_write(job_rig::JobRig& r, Job j, std::optional<std::uint64_t> asked,
                                std::optional<std::uint64_t> max_pages) {
  return r.rt->block_on([](Worker& w, Job j, std::optional<std::uint64_t> asked,
                           std::optional<std::uint64_t> max_pages) -> asio::awaitable<Result<void, Fault>> {
    co_return w.sync().start_write(std::move(j), asked, max_pages);
  }(r.w(), std::move(j), asked, max_pages));
}

TEST(MailWriteStart, AWriteHoldsTheAccountsRunUntilItsFinishStartsTheRunAgain) {
  job_rig::JobRig r(20261221);
  ASSERT_FALSE(r.account.empty());
  r.run("INSERT INTO write_group VALUES(1,'" + r.account + "',0,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'acct:e1','t','flag','','queued');"
        "INSERT INTO write_patch(j,field,before_value,desired) VALUES(1,'unread',1,0);");
  auto stored = r.w().store.write_back().job(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->patches, (Patches{{"unread", true, false}}));
  // The provider already shows the message read.
  auto opener = std::make_shared<ScriptOpener>();
  opener->script->probes = {place({})};
  r.w().sync().runs().set_opener(opener);

  // Without a watch nothing starts.
  Watch kept = r.w().sync().runs().watches.at(r.account);
  r.w().sync().runs().watches.erase(r.account);
  auto refused = start_write(r, *stored, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Fault(Fault::Invalid{}));
  EXPECT_TRUE(r.w().jobs.is_empty());
  r.w().sync().runs().watches.insert_or_assign(r.account, kept);

  auto started = start_write(r, *stored, 5, 2);
  ASSERT_TRUE(started);
  Watch& watch = r.w().sync().runs().watches.at(r.account);
  const std::uint64_t run = watch.run;
  EXPECT_NE(run, 0u);
  EXPECT_TRUE(watch.writing);
  EXPECT_EQ(watch.asked, 5u);
  EXPECT_EQ(watch.max_pages, 2u);
  EXPECT_TRUE(r.w().sync().runs().sync_tasks.contains(r.account));

  // The owner takes in what the task hands over until the write is finished.
  r.rt->block_on([](Worker& w, testing::WorkerRig& rig) -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await task::select(task::recv(*rig.pushes), task::join_next(w.jobs));
      if (got.index() == 0) {
        if (auto push = std::move(std::get<0>(got))) co_await w.push_page(std::move(*push));
        continue;
      }
      auto job = std::move(std::get<1>(got));
      if (!job || !*job) break;
      const bool write = std::holds_alternative<Done::MailWrite>((*job)->v);
      co_await w.finish(std::move(**job));
      if (write) break;
    }
  }(r.w(), r.rig));
  EXPECT_EQ(opener->script->probed, std::vector<std::string>{"acct:e1"});
  EXPECT_EQ(r.count("SELECT count(*) FROM write_job WHERE j=1 AND state='satisfied'"), 1);
  // The run goes on with the same parameters.
  Watch& after = r.w().sync().runs().watches.at(r.account);
  EXPECT_FALSE(after.writing);
  EXPECT_NE(after.run, run);
  EXPECT_EQ(after.asked, 5u);
  EXPECT_EQ(after.max_pages, 2u);
  EXPECT_TRUE(r.w().sync().runs().sync_tasks.contains(r.account));
}

TEST(MailWriteSchedule, AWriteHoldingTheRunNoNetworkOrNoWatchChangesNothing) {
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "a write holds the run");
    FinishRig r;
    ASSERT_FALSE(r.account.empty());
    if (offline) {
      r.watch().writing = false;
      r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
    }
    r.watch().asked = 9;
    r.watch().max_pages = 3;
    EXPECT_TRUE(r.w().sync().schedule_mail(r.account));
    EXPECT_EQ(r.watch().asked, 9u);
    EXPECT_EQ(r.watch().max_pages, 3u);
    EXPECT_EQ(r.watch().run, 7u);
    EXPECT_TRUE(r.w().sync().runs().sync_tasks.contains(r.account));
  }
  // An account without a watch has no run to start; the writes just queued
  // stay queued, and the command that queued them is not refused.
  FinishRig r;
  ASSERT_FALSE(r.account.empty());
  r.w().sync().runs().watches.erase(r.account);
  EXPECT_TRUE(r.w().sync().schedule_mail(r.account));
  EXPECT_TRUE(r.w().sync().runs().sync_tasks.contains(r.account));
  EXPECT_FALSE(r.w().sync().runs().watches.contains(r.account));
}

TEST(MailWriteSchedule, APullingRunIsStoppedAndStartedAgainOnlyWhenAskedOrLive) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "a request waits" : "nobody waits");
    FinishRig r;
    ASSERT_FALSE(r.account.empty());
    r.watch().writing = false;
    if (asked) r.watch().asked = 9;
    r.watch().max_pages = 3;
    auto scheduled = r.rt->block_on([](Worker& w, std::string account) -> asio::awaitable<Result<void, Fault>> {
      co_return w.sync().schedule_mail(account);
    }(r.w(), r.account));
    EXPECT_TRUE(scheduled);
    EXPECT_EQ(r.w().sync().runs().sync_tasks.contains(r.account), asked);
    if (asked) {
      EXPECT_NE(r.watch().run, 7u);
      EXPECT_NE(r.watch().run, 0u);
      EXPECT_EQ(r.watch().asked, 9u);
      EXPECT_EQ(r.watch().max_pages, 3u);
    } else {
      EXPECT_EQ(r.watch().run, 0u);
      EXPECT_FALSE(r.watch().max_pages);
    }
  }
}

}  // namespace mail_write_test
}  // namespace orvel_engine::worker
