// Cancelling an account's reads: the speculative ones when warming must
// stop, and every one of them when the account is removed or signed in
// again, so that nothing started under the old state lands after it.

#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/views/views.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;

namespace {

// Takes the account's body fetches that `pick` selects out of the running
// ones, aborting each and forgetting its content state.
template <class Pick>
std::vector<std::pair<MessageKey, BodyWatch>> take_reads(BodyFetches& fetches, read::Meta& states,
                                                         const std::string& account, Pick pick) {
  std::vector<std::pair<MessageKey, BodyWatch>> taken;
  for (auto it = fetches.watches.begin(); it != fetches.watches.end();) {
    if (it->first.first.account != account || !pick(it->second)) {
      ++it;
      continue;
    }
    it->second.task.abort();
    states.content_states.lock()->erase(read::ContentKey{it->first.first, it->first.second});
    taken.emplace_back(it->first, std::move(it->second));
    it = fetches.watches.erase(it);
  }
  return taken;
}

}  // namespace

void BodyReader::cancel_spec(const std::string& account) {
  if (auto warm = body_fetches.warm_tasks.find(account); warm != body_fetches.warm_tasks.end()) {
    warm->second.second.abort();
    body_fetches.warm_tasks.erase(warm);
  }
  // A read nobody waits for and no arrival needs is speculative.
  auto taken = take_reads(body_fetches, owner_.read(), account,
                          [](const BodyWatch& w) { return w.background && !w.arrival; });
  for (const auto& [at, watch] : taken) {
    if (auto r = owner_.changed({account}, {at.first}, Changed{.directory = true, .reader = true}); !r)
      log::note("change not announced", r.error());
  }
}

void BodyReader::cancel_account_reads(const std::string& account) {
  cancel_spec(account);
  needs_.cancel_repair(account);
  auto all = take_reads(body_fetches, owner_.read(), account, [](const BodyWatch&) { return true; });
  for (auto& [at, watch] : all)
    for (std::uint64_t id : watch.replies) owner_.reply(id, Outcome(Err(Fault(Fault::Stale{}))));
  needs_.drop_head(account);
  needs_.views().forget_account(account);
  body_fetches.warm_failed.erase(account);
  owner_.read().prefetch.lock()->erase(account);
}

}  // namespace orvel_engine::worker
