// The owner's reads of senders: the inbox grouped by sender, and the
// screener's waiting list. The query threads answer SenderGroups too; this
// one answers a request that reaches the owner.

#include "orvel_api/answer/sender.hpp"
#include "orvel_engine/read/dispatch.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/screener.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_core::Err;

Outcome Triager::sender_groups() {
  auto groups = owner_.store().screener().sender_groups(read::kSenderGroupsLimit);
  if (!groups) return Err(orvel_store::to_fault(groups.error()));
  return Outcome(Answer(Answer::SenderGroups{std::move(*groups)}));
}

Outcome Triager::screener_senders() {
  auto on = owner_.store().screener().screening();
  if (!on) return Err(orvel_store::to_fault(on.error()));
  // Mail the person or the provider put back in the inbox is let go first.
  if (*on) {
    if (auto back = owner_.store().screener().screened_back(); !back) return Err(orvel_store::to_fault(back.error()));
  }
  auto senders = owner_.store().screener().screened();
  if (!senders) return Err(orvel_store::to_fault(senders.error()));
  return Outcome(Answer(Answer::Screened{on->has_value(), std::move(*senders)}));
}

}  // namespace orvel_engine::worker
