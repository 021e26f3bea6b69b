// The person's choice about a sender and the screener switch: held mail of
// a sender let in goes back to the inbox, and turning the screener off lets
// all held mail back.

#include <set>

#include "orvel_api/answer/sender.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/sender_address.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/screener.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_api::answer::SenderChoiceKind;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using orvel_core::Err;
using orvel_core::Result;

namespace {

Fault screener_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

}  // namespace

Result<void, Fault> Triager::screen_return(const std::vector<std::tuple<std::string, std::string, std::string>>& held) {
  const std::int64_t now = orvel_core::time::now_ms();
  auto catalog = owner_.store().read_model().catalog();
  if (!catalog) return Err(screener_fault(catalog.error()));
  std::vector<Key> keys;
  std::set<std::string> accounts;
  for (const auto& [account, conversation, sender] : held) {
    if (!needs_.require_mail_writes(account)) continue;
    const orvel_api::mail::BoxInfo* inbox = nullptr;
    for (const auto& box : catalog->boxes)
      if (box.account == account && box.role == "inbox") {
        inbox = &box;
        break;
      }
    if (!inbox) continue;
    auto live = owner_.store().write_back().scoped_targets("@live", account, conversation);
    if (!live) return Err(screener_fault(live.error()));
    auto theirs = owner_.store().screener().messages_from(account, *live, sender);
    if (!theirs) return Err(screener_fault(theirs.error()));
    if (!theirs->empty()) {
      auto queued = owner_.store().write_back().queue_mail(account, conversation, *theirs, MailAction::Label{inbox->id, true}, now);
      if (!queued) return Err(screener_fault(queued.error()));
    }
    keys.push_back(Key{account, conversation});
    accounts.insert(account);
  }
  for (const auto& account : accounts) ORVEL_TRY(needs_.schedule_mail(account));
  if (keys.empty()) return {};
  return owner_.changed({accounts.begin(), accounts.end()}, std::move(keys),
                        Changed{.directory = true, .list = true, .reader = true});
}

Result<void, Fault> Triager::screener_decided(const std::string& account, const std::string& sender,
                                              std::optional<SenderChoiceKind> choice) {
  if (!choice || *choice == SenderChoiceKind::Keep) return {};
  const std::string normal = orvel_store::sender_address(sender);
  auto released = owner_.store().screener().release_screened(account, normal);
  if (!released) return Err(screener_fault(released.error()));
  // Turned away: the mail stays archived.
  if (*choice == SenderChoiceKind::No) return {};
  std::vector<std::tuple<std::string, std::string, std::string>> back;
  for (auto& conversation : *released) back.emplace_back(account, std::move(conversation), normal);
  return screen_return(back);
}

Outcome Triager::sender_choice(const std::string& account, const std::string& sender,
                               std::optional<SenderChoiceKind> choice) {
  const std::string normal = orvel_store::sender_address(sender);
  if (auto r = owner_.store().screener().set_sender_choice(account, normal, choice, orvel_core::time::now_ms()); !r)
    return Err(screener_fault(r.error()));
  // The choice stays stored whatever happens next.
  ORVEL_TRY(screener_decided(account, sender, choice));
  ORVEL_TRY(owner_.changed({account}, {}, Changed{.list = true}));
  return Outcome(Answer::Configured{});
}

Outcome Triager::screener_set(bool on) {
  if (auto r = owner_.store().screener().set_screener(on, orvel_core::time::now_ms()); !r)
    return Err(screener_fault(r.error()));
  if (on) {
    screen_turn();
  } else {
    auto held = owner_.store().screener().release_all_screened();
    if (!held) return Err(screener_fault(held.error()));
    ORVEL_TRY(screen_return(*held));
  }
  ORVEL_TRY(owner_.changed({}, {}, Changed{.list = true}));
  return Outcome(Answer::Configured{});
}

}  // namespace orvel_engine::worker
