// A reply or forward whose parent's compose headers are not stored: the
// provider is asked for them in a job, and the draft is begun when they come
// back, unless the account changed meanwhile.

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/jobs/provider_jobs.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

Result<void, Fault> Drafts::fetch_compose_headers(std::uint64_t request, const std::string& account,
                                                  orvel_mail::Mode mode, const std::string& parent,
                                                  const std::optional<std::string>& from) {
  auto where = needs_.remote(account);
  if (!where) return Err(std::move(where).error());
  // The headers are kept only for the account as it is now, told apart by
  // its watch's stamp; without a watch they never could be, so the provider
  // is not asked.
  auto watch = needs_.sync_runs().watches.find(account);
  if (watch == needs_.sync_runs().watches.end()) return Err(Fault(Fault::Stale{}));
  const std::uint64_t stamp = watch->second.generation;
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  drafting.header_waits.insert_or_assign(request, draft_waits::HeaderWait{mode, from});
  ProviderCall call{needs_.sync_runs().opener(), std::move(*where), owner_.profile(), request, account, stamp};
  owner_.jobs().spawn(rt->executor(), compose_headers_job(std::move(call), parent));
  return {};
}

void Drafts::apply_compose_headers(Done::ComposeHeaders& done) {
  auto wait = drafting.header_waits.extract(done.request);
  if (!done.outcome) {
    owner_.reply(done.request, Outcome(Err(std::move(done.outcome).error())));
    return;
  }
  auto watch = needs_.sync_runs().watches.find(done.account);
  if (wait.empty() || watch == needs_.sync_runs().watches.end() || watch->second.generation != done.generation) {
    owner_.reply(done.request, Outcome(Err(Fault(Fault::Stale{}))));
    return;
  }
  if (auto r = owner_.store().outbox().remember_headers(done.account, done.parent, *done.outcome); !r) {
    owner_.reply(done.request, Outcome(Err(orvel_store::to_fault(r.error()))));
    return;
  }
  auto& w = wait.mapped();
  auto begun = begin_draft(done.account, w.mode, done.parent, w.from);
  if (!begun) {
    owner_.reply(done.request, Outcome(Err(std::move(begun).error())));
    return;
  }
  owner_.reply(done.request, Outcome(draft_answer(std::move(*begun))));
}

}  // namespace orvel_engine::worker
