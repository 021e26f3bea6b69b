// The direct probe of a stored conversation: what the provider itself holds
// for its messages (how many are unread or starred, and in which boxes they
// lie), asked straight through the account's source, past sync and the
// write queue. Nothing is written. The owner checks the request; a task asks
// the provider 32 messages at a time.

#include <map>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/jobs/provider_jobs.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

// The most messages one probe call names.
constexpr std::size_t kProbeTargets = 32;

asio::awaitable<Outcome> probe_chunks(ProviderCall& call, const std::vector<std::string>& ids) {
  if (!call.opener) co_return Err(Fault(Fault::Invalid{}));
  auto opening = call.opener->source(call.remote, call.profile);
  auto source = co_await std::move(opening);
  if (!source) co_return Err(std::move(source).error());
  Answer::Probed out{};
  for (std::size_t at = 0; at < ids.size(); at += kProbeTargets) {
    orvel_source::ProbeRequest request;
    for (std::size_t i = at; i < ids.size() && i < at + kProbeTargets; ++i)
      request.targets.push_back(orvel_source::Target{ids[i], std::nullopt});
    auto asking = (*source)->probe(std::move(request));
    auto changes = co_await std::move(asking);
    if (!changes) co_return Err(Fault::from(changes.error()));
    if (!*changes) co_return Err(Fault(Fault::Stale{}));
    for (const auto& change : **changes) {
      if (const auto* e = std::get_if<orvel_source::Change::Entry>(&change.v)) {
        for (const auto& box : e->value.boxes) ++out.boxes[box];
        out.unread += e->value.unread ? 1 : 0;
        out.starred += e->value.starred ? 1 : 0;
      } else if (const auto* p = std::get_if<orvel_source::Change::Place>(&change.v)) {
        // Where a message lies and its flags: what an IMAP server reports.
        for (const auto& box : p->boxes) ++out.boxes[box];
        out.unread += p->unread ? 1 : 0;
        out.starred += p->starred ? 1 : 0;
      } else if (const auto* f = std::get_if<orvel_source::Change::Flags>(&change.v)) {
        out.unread += f->unread ? 1 : 0;
        out.starred += f->starred ? 1 : 0;
      }
    }
  }
  out.members = ids.size();
  co_return Answer(std::move(out));
}

asio::awaitable<Done> probe_job(ProviderCall call, std::vector<std::string> ids) {
  auto outcome = co_await probe_chunks(call, ids);
  co_return Done(Done::Probed{call.request, std::move(call.account), call.generation, std::move(outcome)});
}

}  // namespace

Result<void, Fault> Accounts::direct_probe(std::uint64_t request, const orvel_api::list::Key& conversation) {
  auto& runs = needs_.sync_runs();
  auto watch = runs.watches.find(conversation.account);
  if (watch == runs.watches.end()) return Err(Fault(Fault::Invalid{}));
  const std::string account = watch->first;
  ORVEL_TRY_ASSIGN(auto where, needs_.remote(account));
  where.load = false;
  auto ids = owner_.store().reader_reads().member_ids(account, conversation.id);
  if (!ids) return Err(orvel_store::to_fault(ids.error()));
  if (ids->empty()) return Err(Fault(Fault::Invalid{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  ProviderCall call{runs.opener(), std::move(where), owner_.profile(), request, account, watch->second.generation};
  owner_.jobs().spawn(rt->executor(), probe_job(std::move(call), std::move(*ids)));
  return {};
}

void Accounts::finish_probe(Done::Probed& done) {
  const auto& watches = needs_.sync_runs().watches;
  auto watch = watches.find(done.account);
  // Signed in again, removed or tracked anew meanwhile: not the account asked.
  if (watch == watches.end() || watch->second.generation != done.generation) done.outcome = Err(Fault(Fault::Stale{}));
  if (!done.outcome) {
    if (auto noted = grant_error(done.account, done.outcome.error()); !noted) done.outcome = Err(noted.error());
  }
  owner_.reply(done.request, std::move(done.outcome));
}

}  // namespace orvel_engine::worker
