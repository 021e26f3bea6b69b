// A reply or forward whose parent's compose headers are not stored: the
// provider is asked for them in a job, and the draft is begun when they come
// back, unless the account changed meanwhile.

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/jobs/provider_jobs.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/error.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

Result<void, Fault> Worker::fetch_compose_headers(std::uint64_t request, const std::string& account,
                                                  orvel_mail::Mode mode, const std::string& parent,
                                                  const std::optional<std::string>& from) {
  auto where = remote(account);
  if (!where) return Err(std::move(where).error());
  // The headers are kept only for the account as it is now, told apart by
  // its watch's stamp; without a watch they never could be, so the provider
  // is not asked.
  auto watch = sync_runs.watches.find(account);
  if (watch == sync_runs.watches.end()) return Err(Fault(Fault::Stale{}));
  const std::uint64_t stamp = watch->second.generation;
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  drafting.header_waits.insert_or_assign(request, draft_waits::HeaderWait{mode, from});
  ProviderCall call{sync_runs.opener(), std::move(*where), profile, request, account, stamp};
  jobs.spawn(rt->executor(), compose_headers_job(std::move(call), parent));
  return {};
}

void Worker::apply_compose_headers(Done::ComposeHeaders& done) {
  auto wait = drafting.header_waits.extract(done.request);
  if (!done.outcome) {
    reply(done.request, Outcome(Err(std::move(done.outcome).error())));
    return;
  }
  auto watch = sync_runs.watches.find(done.account);
  if (wait.empty() || watch == sync_runs.watches.end() || watch->second.generation != done.generation) {
    reply(done.request, Outcome(Err(Fault(Fault::Stale{}))));
    return;
  }
  if (auto r = store.remember_headers(done.account, done.parent, *done.outcome); !r) {
    reply(done.request, Outcome(Err(orvel_store::to_fault(r.error()))));
    return;
  }
  auto& w = wait.mapped();
  auto begun = begin_draft(done.account, w.mode, done.parent, w.from);
  if (!begun) {
    reply(done.request, Outcome(Err(std::move(begun).error())));
    return;
  }
  reply(done.request, Outcome(draft_answer(std::move(*begun))));
}

}  // namespace orvel_engine::worker
