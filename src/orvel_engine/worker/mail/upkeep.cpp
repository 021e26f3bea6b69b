// The image permission and upkeep commands: small changes of a setting or a
// table, each announced so that every client's reader and directory follow.

#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/upkeep/rereads.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/facts/images.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/health/checkup.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
using orvel_api::accounts::NetworkPath;
using orvel_api::answer::Answer;
using orvel_core::Err;

namespace {

using Armed = orvel_core::Result<std::optional<Answer>, Fault>;

Armed now(Answer a) { return Armed(std::optional<Answer>(std::move(a))); }

template <class T>
orvel_core::Result<T, Fault> upkeep_store(orvel_store::Result<T> r) {
  if (!r) return Err(orvel_store::to_fault(r.error()));
  return std::move(*r);
}

orvel_core::Result<void, Fault> upkeep_store(orvel_store::Result<void> r) {
  if (!r) return Err(orvel_store::to_fault(r.error()));
  return {};
}

}  // namespace

orvel_core::Result<std::optional<Answer>, Fault> MailActions::upkeep_command(std::uint64_t id,
                                                                             cmd::Command& command) {
  auto& v = command.v;
  // The whole table after a change of it; the reader's image permission of
  // open messages may have changed.
  auto senders_after_change = [&]() -> Armed {
    ORVEL_TRY(owner_.changed({}, {}, Changed{.reader = true}));
    ORVEL_TRY_ASSIGN(auto rows, upkeep_store(owner_.store().mail_facts().image_senders()));
    return now(Answer::ImageSenders{std::move(rows)});
  };
  if (std::holds_alternative<cmd::ImageSenders>(v)) {
    ORVEL_TRY_ASSIGN(auto rows, upkeep_store(owner_.store().mail_facts().image_senders()));
    return now(Answer::ImageSenders{std::move(rows)});
  }
  if (auto* c = std::get_if<cmd::AllowImages>(&v)) {
    const std::int64_t added = c->added_ms ? *c->added_ms : orvel_core::time::now_ms();
    ORVEL_TRY(upkeep_store(owner_.store().mail_facts().allow_images(c->sender, c->account, added)));
    return senders_after_change();
  }
  if (auto* c = std::get_if<cmd::ForbidImages>(&v)) {
    ORVEL_TRY(upkeep_store(owner_.store().mail_facts().forbid_images(c->value)));
    return senders_after_change();
  }
  if (auto* c = std::get_if<cmd::SetAutoImages>(&v)) {
    needs_.set_auto_images(c->value);
    return now(Answer::Configured{});
  }
  if (std::holds_alternative<cmd::DismissRepair>(v)) {
    ORVEL_TRY(upkeep_store(owner_.store().checkup().repair_seen()));
    ORVEL_TRY(owner_.changed({}, {}, Changed{.directory = true}));
    return now(Answer::Configured{});
  }
  if (auto* c = std::get_if<cmd::Unreadable>(&v)) {
    std::optional<std::string> account;
    if (c->value) {
      ORVEL_TRY_ASSIGN(account, needs_.account_id(*c->value));
    }
    ORVEL_TRY_ASSIGN(auto rows, upkeep_store(owner_.store().checkup().problems(account)));
    return now(Answer::Unreadable{std::move(rows)});
  }
  if (auto* c = std::get_if<cmd::RetryUnreadable>(&v)) {
    ORVEL_TRY(retry_unreadable(id, c->value));
    return Armed(std::nullopt);
  }
  if (auto* c = std::get_if<cmd::DownloadAnyway>(&v)) {
    // Memory only: it holds until the next DownloadAnyway or the engine's end.
    owner_.read().download_anyway.store(c->on);
    ORVEL_TRY(needs_.set_network(needs_.connectivity().reported_network()));
    std::vector<std::string> accounts;
    for (const auto& [account, watch] : needs_.sync_runs().watches) accounts.push_back(account);
    ORVEL_TRY(owner_.changed(std::move(accounts), {}, Changed{.directory = true}));
    return now(Answer::Configured{});
  }
  return Err(Fault(Fault::Invalid{}));
}

orvel_core::Result<void, Fault> MailActions::retry_unreadable(std::uint64_t request,
                                                             const std::optional<std::string>& account) {
  std::optional<std::string> id;
  if (account) {
    ORVEL_TRY_ASSIGN(id, needs_.account_id(*account));
  }
  ORVEL_TRY(upkeep_store(owner_.store().checkup().problems_due_now(id, orvel_core::time::now_ms())));
  ORVEL_TRY(needs_.problems_tick());
  // Answered with the messages taken in once every re-read under way ended.
  if (!needs_.rereads().rereading.empty()) {
    needs_.rereads().reread_waiters.push_back(request);
    return {};
  }
  owner_.reply(request, Outcome(Answer::Count{0}));
  return {};
}

}  // namespace orvel_engine::worker
