// Commands on single messages of one account, named by their entry ids:
// the Gmail look-up, the move to the trash and the export (export.cpp).

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/mail/lookup.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;

namespace {

using Armed = orvel_core::Result<std::optional<Answer>, Fault>;

constexpr Changed kMessagesChanged{.directory = true, .list = true, .reader = true};

Fault look_up_gmail_only() {
  return orvel_api::fault::client_fault(orvel_source::FailureKind::InvalidRequest, "lookUpGmailOnly");
}

}  // namespace

orvel_core::Result<std::optional<Answer>, Fault> MailActions::message_command(std::uint64_t id,
                                                                              cmd::Command& command) {
  auto& v = command.v;
  if (auto* c = std::get_if<cmd::TrashMessages>(&v)) {
    ORVEL_TRY_ASSIGN(auto n, trash_messages(*c));
    return Armed(std::optional<Answer>(Answer::Count{n}));
  }
  if (auto* c = std::get_if<cmd::LookUpMessages>(&v)) {
    ORVEL_TRY_ASSIGN(auto account, needs_.account_id(c->account));
    ORVEL_TRY_ASSIGN(auto where, needs_.remote(account));
    if (where.kind != Remote::Kind::Gmail) return Err(look_up_gmail_only());
    // Without the Gmail side's look-up nothing can be read back; nothing changes.
    if (!message_lookups.look_up) return Err(Fault(Fault::Invalid{}));
    auto* rt = orvel_core::task::Runtime::current();
    if (!rt) return Err(Fault(Fault::Closed{}));
    owner_.jobs().spawn(rt->executor(), lookup::look_up_job(message_lookups.look_up, std::move(where), id,
                                                            std::move(c->mid), std::move(c->entries)));
    return Armed(std::nullopt);
  }
  if (auto* c = std::get_if<cmd::ExportMessages>(&v)) {
    ORVEL_TRY(export_messages(id, c->key, c->message, c->dir));
    return Armed(std::nullopt);
  }
  return Err(Fault(Fault::Invalid{}));
}

orvel_core::Result<std::uint64_t, Fault> MailActions::trash_messages(const cmd::TrashMessages& c) {
  ORVEL_TRY_ASSIGN(auto account, needs_.account_id(c.account));
  ORVEL_TRY(require_mail_writes(account));
  const std::int64_t now = orvel_core::time::now_ms();
  if (c.entries.empty()) return std::uint64_t{0};
  const orvel_api::mail::MailAction trash(orvel_api::mail::MailAction::Trash{});
  std::uint64_t counted = 0;
  // Groups queued before a failure stay queued; nothing is scheduled then.
  for (const auto& entry : c.entries) {
    auto conversation = owner_.store().reader_reads().entry_conversation(account, entry);
    if (!conversation) return Err(orvel_store::to_fault(conversation.error()));
    if (!*conversation) continue;
    auto queued = owner_.store().write_back().queue_mail(account, **conversation, {entry}, trash, now);
    if (!queued) {
      if (queued.error().message() != "already in trash") return Err(orvel_store::to_fault(queued.error()));
    }
    ++counted;
  }
  if (counted == 0) return counted;
  ORVEL_TRY(needs_.schedule_mail(account));
  ORVEL_TRY(owner_.changed({account}, {}, kMessagesChanged));
  return counted;
}

}  // namespace orvel_engine::worker
