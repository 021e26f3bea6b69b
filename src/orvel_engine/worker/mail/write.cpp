// The write of one queued mail change: the task that writes it to the
// account's provider and reads it back, and the owner's start and finish.

#include "orvel_engine/worker/mail/write.hpp"

#include "orvel_engine/worker/jobs/ask_owner.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/sync.hpp"

#include <algorithm>
#include <utility>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::SourceError;

namespace mail {

namespace write_detail {

constexpr std::string_view kBox = "box:";

Settlement settle(std::string_view state, std::optional<std::string> new_entry = std::nullopt) {
  return Settlement{std::string(state), std::move(new_entry)};
}

Fault provider_fault(orvel_source::FailureKind kind, orvel_source::Kept reason) {
  return orvel_api::fault::client_fault(kind, reason);
}

// Whether every patch reads back as its desired value.
bool all_desired(const Observed& state, const Patches& patches) {
  return std::all_of(patches.begin(), patches.end(), [&](const auto& patch) {
    return observed(state, std::get<0>(patch)) == std::get<2>(patch);
  });
}

// Asks the owner to claim the job for sending with the patches about to be
// written: whether it was still in the state the task read.
asio::awaitable<Result<bool, Fault>> claim(task::Sender<Push>& push, const orvel_api::mail::Job& job,
                                           const Patches& patches, const std::optional<std::string>& witness,
                                           std::uint64_t run) {
  co_return co_await ask_owner<bool>(push, [&](ReplyTo<Result<bool, Fault>> reply) {
    return Push::ClaimJob{job, patches, witness, run, std::move(reply)};
  });
}

// Where a moved message is now, told by its witness.
asio::awaitable<Result<orvel_source::MoveFate, Fault>> locate(orvel_source::Source& source,
                                                             const orvel_api::mail::Job& job,
                                                             const std::string& witness) {
  auto locating = source.locate_move(job.entry, job.dest, witness);
  auto fate = co_await std::move(locating);
  if (!fate) co_return Err(Fault::from(fate.error()));
  co_return std::move(*fate);
}

// The write on an opened source.
asio::awaitable<Result<Settlement, Fault>> write(orvel_source::Source& source, const orvel_api::mail::Job& job,
                                                 std::uint64_t run, task::Sender<Push>& push) {
  const bool uncertain = job.state == "uncertain";
  const bool move = job.verb == "move";

  // A move that may have happened is looked for at its destination first.
  if (uncertain && move) {
    if (!job.witness) co_return settle("conflict");
    auto fate = co_await locate(source, job, *job.witness);
    if (!fate) co_return Err(std::move(fate).error());
    if (const auto* moved = std::get_if<orvel_source::MoveFate::Moved>(&fate->v))
      co_return settle("applied", moved->value);
    if (std::holds_alternative<orvel_source::MoveFate::Undetermined>(fate->v)) co_return settle("conflict");
  }

  auto seen = co_await inspect(source, job.entry);
  if (!seen) co_return Err(Fault::from(seen.error()));
  if (!*seen) co_return settle(uncertain && move ? "conflict" : "gone");

  Patches patches = job.patches;
  if (job.verb == "trash" && job.state == "queued") {
    // Trashing also takes the message out of the account's inbox label.
    std::string inbox = std::string(kBox) + job.a + ":g:l:INBOX";
    const bool listed = std::any_of(patches.begin(), patches.end(),
                                    [&](const auto& patch) { return std::get<0>(patch) == inbox; });
    if (!listed && observed(**seen, inbox)) patches.emplace_back(std::move(inbox), true, false);
  }
  Patches remaining;
  for (const auto& [field, before, desired] : patches) {
    const bool now = observed(**seen, field);
    if (now != desired) remaining.emplace_back(field, now, desired);
  }
  if (remaining.empty()) co_return settle(uncertain ? "applied" : "satisfied");
  // None of an earlier attempt took effect, and an undo waits for it.
  if (uncertain && job.undo_requested && remaining.size() == patches.size()) co_return settle("canceled");
  // A partial undo is not written.
  if (job.inverse && remaining.size() < patches.size()) co_return settle("conflict");

  const Patches& writing = uncertain ? patches : remaining;
  auto operation = bound(job, writing);
  if (!operation) co_return Err(std::move(operation).error());

  std::optional<std::string> witness;
  if (move && !job.witness) {
    auto asking = source.move_witness(job.entry, job.dest);
    auto got = co_await std::move(asking);
    if (!got) co_return Err(Fault::from(got.error()));
    if (!got->empty()) witness = std::move(*got);
  }

  auto claimed = co_await claim(push, job, writing, witness, run);
  if (!claimed) co_return Err(std::move(claimed).error());
  if (!*claimed) co_return settle("canceled");

  const std::optional<std::string>& known = witness ? witness : job.witness;
  for (int attempt = 0; attempt < 2; ++attempt) {
    orvel_source::BoundOperation copy = *operation;
    auto applying = source.apply(std::move(copy));
    auto report = co_await std::move(applying);
    if (!report) {
      const SourceError& e = report.error();
      if (std::holds_alternative<SourceError::Uncertain>(e.v)) co_return Err(Fault(Fault::Offline{}));
      const auto* failure = std::get_if<SourceError::Provider>(&e.v);
      if (std::holds_alternative<SourceError::Gone>(e.v) ||
          (failure && failure->value.kind == orvel_source::FailureKind::NotFound)) {
        // Told apart: the message really is gone, or the provider refused
        // to act on one it still has.
        auto still = co_await inspect(source, job.entry);
        if (!still) co_return Err(Fault::from(still.error()));
        if (!*still) co_return settle("gone");
        co_return Err(provider_fault(orvel_source::FailureKind::Refused, "actionTargetRefused"));
      }
      co_return Err(Fault::from(e));
    }
    if (report->size() != 1 || report->front().id != job.entry) co_return Err(Fault(Fault::Invalid{}));
    orvel_source::TargetResult& result = report->front();
    // The copy is made but the original stays: nothing to read back.
    if (result.outcome == orvel_source::Outcome::CopiedUnconfirmed) co_return settle("copied-unconfirmed");
    std::optional<std::string> candidate = std::move(result.replacement);
    if (result.outcome == orvel_source::Outcome::Uncertain && move && known) {
      auto fate = co_await locate(source, job, *known);
      if (!fate) co_return Err(std::move(fate).error());
      if (auto* moved = std::get_if<orvel_source::MoveFate::Moved>(&fate->v)) candidate = std::move(moved->value);
    }
    // Whatever the provider reported, the message is read back.
    const std::string target = candidate.value_or(job.entry);
    auto back = co_await inspect(source, target);
    if (!back) co_return Err(Fault::from(back.error()));
    if (!*back) co_return settle("gone");
    if (all_desired(**back, writing)) co_return settle("applied", std::move(candidate));
    if (attempt == 1 || job.inverse || move) co_return settle("conflict");
  }
  co_return settle("conflict");
}

}  // namespace write_detail

asio::awaitable<Result<std::optional<Observed>, SourceError>> inspect(orvel_source::Source& source,
                                                                     const std::string& entry) {
  orvel_source::ProbeRequest request;
  request.targets.push_back(orvel_source::Target{entry, std::nullopt});
  auto probing = source.probe(std::move(request));
  auto got = co_await std::move(probing);
  if (!got) co_return Err(std::move(got).error());
  if (!*got) co_return std::optional<Observed>();
  auto& changes = **got;
  if (changes.size() == 1) {
    if (auto* place = std::get_if<orvel_source::Change::Place>(&changes.front().v); place && place->entry == entry)
      co_return std::optional<Observed>(Observed{place->unread, place->starred, std::move(place->boxes)});
  }
  co_return Err(SourceError(SourceError::Protocol{}));
}

bool observed(const Observed& state, std::string_view field) {
  if (field == "starred") return state.starred;
  if (field == "unread") return state.unread;
  if (!field.starts_with(write_detail::kBox)) return false;
  const std::string_view box = field.substr(write_detail::kBox.size());
  return std::find(state.boxes.begin(), state.boxes.end(), box) != state.boxes.end();
}

Result<orvel_source::BoundOperation, Fault> bound(const orvel_api::mail::Job& job, const Patches& patches) {
  using orvel_source::Action;
  orvel_source::BoundOperation op;
  op.id = std::to_string(job.id);
  op.targets.push_back(orvel_source::Target{job.entry, std::nullopt});
  const std::tuple<std::string, bool, bool>* unread = nullptr;
  const std::tuple<std::string, bool, bool>* starred = nullptr;
  for (const auto& patch : patches) {
    const auto& [field, before, desired] = patch;
    if (field.starts_with(write_detail::kBox))
      op.changes.push_back(
          orvel_source::MembershipChange{job.entry, field.substr(write_detail::kBox.size()), before, desired});
    else if (field == "unread" && !unread)
      unread = &patch;
    else if (field == "starred" && !starred)
      starred = &patch;
  }
  const Fault invalid(Fault::Invalid{});
  if (job.verb == "flag") {
    if (unread)
      op.action = Action::Read{!std::get<2>(*unread)};
    else if (starred)
      op.action = Action::Star{std::get<2>(*starred)};
    else
      return Err(invalid);
  } else if (job.verb == "labels") {
    if (op.changes.empty()) return Err(invalid);
    const auto& first = op.changes.front();
    if (first.desired)
      op.action = Action::AddLabel{first.box};
    else
      op.action = Action::RemoveLabel{first.box};
  } else if (job.verb == "move") {
    auto leaving = std::find_if(op.changes.begin(), op.changes.end(), [](const auto& c) { return !c.desired; });
    if (leaving == op.changes.end()) return Err(invalid);
    op.action = Action::Move{leaving->box, job.dest};
  } else if (job.verb == "trash") {
    op.action = Action::Trash{};
  } else if (job.verb == "untrash") {
    op.action = Action::Restore{};
  } else {
    return Err(invalid);
  }
  return op;
}

asio::awaitable<Result<Settlement, Fault>> perform(const Remote& remote, const std::filesystem::path& profile,
                                                   SourceOpener& opener, const orvel_api::mail::Job& job,
                                                   std::uint64_t run, task::Sender<Push>& push) {
  auto opening = opener.source(remote, profile);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Err(std::move(opened).error());
  auto outcome = co_await write_detail::write(**opened, job, run, push);
  (void)co_await (*opened)->close();
  co_return outcome;
}

std::optional<Verdict> verdict(const orvel_api::mail::Job& job, const Result<Settlement, Fault>& outcome) {
  if (outcome) return Verdict{outcome->final_state, outcome->new_entry, std::nullopt};
  const Fault& fault = outcome.error();
  if (const auto* provider = std::get_if<Fault::Provider>(&fault.v)) {
    using orvel_source::FailureKind;
    const FailureKind kind = provider->value.kind;
    if (kind == FailureKind::Permission || kind == FailureKind::InvalidRequest || kind == FailureKind::Refused)
      return Verdict{"conflict", std::nullopt, provider->value.reason.str()};
    return std::nullopt;
  }
  if (std::holds_alternative<Fault::ServerRefused>(fault.v)) return Verdict{"conflict", std::nullopt, "serverRefused"};
  if (std::holds_alternative<Fault::Stale>(fault.v))
    return Verdict{job.verb == "move" ? "conflict" : "gone", std::nullopt, std::nullopt};
  if (std::holds_alternative<Fault::Invalid>(fault.v)) return Verdict{"conflict", std::nullopt, std::nullopt};
  return std::nullopt;
}

asio::awaitable<Done> write_task(WriteTask in) {
  const source_gmail::http::Lane lane = source_gmail::http::Lane::make(0);
  auto outcome = co_await lane.run(perform(in.remote, in.profile, *in.opener, in.job, in.run, in.push));
  co_return Done(Done::MailWrite{in.job.a, in.run, std::move(in.job), std::move(outcome)});
}

}  // namespace mail

Result<void, Fault> Sync::start_write(orvel_api::mail::Job job, std::optional<std::uint64_t> asked,
                                      std::optional<std::uint64_t> max_pages) {
  ORVEL_TRY_ASSIGN(Remote where, remote(job.a));
  drop_head(job.a);
  auto* rt = task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  const std::uint64_t run = runs_.next_generation();
  auto found = runs_.watches.find(job.a);
  if (found == runs_.watches.end()) return Err(Fault(Fault::Invalid{}));
  const std::string account = job.a;
  mail::WriteTask in{std::move(where), owner_.profile(), runs_.opener(), std::move(job), run, needs_.push_sender()};
  auto handle = owner_.jobs().spawn(rt->executor(), mail::write_task(std::move(in)));
  hold_for_write(account, run, std::move(handle), asked, max_pages);
  return {};
}

void Sync::finish_mail(Done::MailWrite& done) {
  const std::string account = done.job.a;
  auto found = runs_.watches.find(account);
  // A result of a run that was replaced meanwhile changes nothing.
  if (found == runs_.watches.end() || found->second.run != done.run) return;
  std::optional<Fault> fault;
  if (auto settled = mail::verdict(done.job, done.outcome)) {
    auto fresh = owner_.store().write_back().job(done.job.id);
    if (!fresh) {
      fault = orvel_store::to_fault(fresh.error());
    } else if (auto r = owner_.store().write_back().finish_write_reason(*fresh, settled->state, settled->new_entry, settled->reason);
               !r) {
      fault = orvel_store::to_fault(r.error());
    } else {
      std::vector<orvel_api::list::Key> threads{orvel_api::list::Key(account, done.job.thread)};
      if (auto c =
              owner_.changed({account}, std::move(threads), Changed{.directory = true, .list = true, .reader = true});
          !c)
        log::note("change not announced", c.error());
    }
  } else {
    // Left for a later run, which settles the jobs left in doubt.
    fault = done.outcome.error();
    if (auto r = owner_.store().account_book().interrupt_writes(account); !r) fault = orvel_store::to_fault(r.error());
  }
  end_write_hold(account, std::move(fault));
}

}  // namespace orvel_engine::worker
