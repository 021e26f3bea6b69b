// The Unsubscribe command: the unsubscribe mail is made, stored and held for
// sending here; the one-click request goes to a job that answers later.

#include "orvel_engine/worker/jobs/unsubscribe.hpp"

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::reader::UnsubscribeHow;
using orvel_core::Err;
using orvel_core::Result;

namespace {

using Armed = Result<std::optional<Answer>, Fault>;

Fault smtp_test_required() {
  return orvel_api::fault::client_fault(orvel_source::FailureKind::Permission,
                                        orvel_source::reasons::kSmtpTestRequired);
}

Fault unsubscribe_store_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

}  // namespace

namespace unsubscribe_mail {

// The unsubscribe mail to the first mail target, held like any message sent.
Result<orvel_api::mail::Outgoing, Fault> send(Owner& owner, MailActions::Needs& needs, const std::string& account,
                                              const std::string& message, const orvel_api::mail::Unsubscribe& facts) {
  if (facts.mailto.empty()) return Err(Fault(Fault::Invalid{}));
  const auto& target = facts.mailto.front();
  auto own = owner.store().reader_reads().own_addresses(account);
  if (!own) return Err(unsubscribe_store_fault(own.error()));
  auto draft = orvel_mail::make_draft(account, *own, orvel_mail::Mode::New, std::nullopt);
  if (!draft) return Err(Fault(Fault::Invalid{}));
  draft->fields.to = {target.to};
  draft->fields.subject = target.subject.empty() ? std::string("unsubscribe") : target.subject;
  draft->fields.body = target.body;
  // With no address asked for and no recipients to match, the account's
  // first own address is the sender.
  if (!own->empty()) draft->from = own->front();
  if (auto r = owner.store().outbox().save_new_draft(*draft); !r) return Err(unsubscribe_store_fault(r.error()));
  auto held = needs.freeze_submission(std::move(*draft), std::nullopt);
  if (!held) return held;
  // The mail stays held for sending even when this record fails.
  if (auto r = owner.store().mail_facts().unsubscribed(account, message, "mail", orvel_core::time::now_ms()); !r)
    return Err(unsubscribe_store_fault(r.error()));
  return needs.explained(std::move(*held));
}

}  // namespace unsubscribe_mail

Result<std::optional<Answer>, Fault> MailActions::unsubscribe_command(std::uint64_t id, cmd::Command& command) {
  auto* c = std::get_if<cmd::Unsubscribe>(&command.v);
  if (!c) return Err(Fault(Fault::Invalid{}));
  const std::string& account = c->key.account;
  if (c->how == UnsubscribeHow::Mail) {
    auto ready = owner_.store().account_book().transport_ready(account);
    if (!ready) return Err(unsubscribe_store_fault(ready.error()));
    if (!*ready) return Err(smtp_test_required());
  }
  auto facts = owner_.store().mail_facts().unsubscribe(account, c->message);
  if (!facts) return Err(unsubscribe_store_fault(facts.error()));
  if (!*facts) return Err(Fault(Fault::Invalid{}));
  switch (c->how) {
    case UnsubscribeHow::Agent:
      ORVEL_TRY(unsub_agent(id, account, c->message, **facts));
      return Armed(std::nullopt);
    case UnsubscribeHow::Mail: {
      auto sent = unsubscribe_mail::send(owner_, needs_, account, c->message, **facts);
      if (!sent) return Err(std::move(sent).error());
      return Armed(std::optional<Answer>(Answer(Answer::Submission{std::move(*sent)})));
    }
    case UnsubscribeHow::OneClick:
      break;
  }
  if (!(*facts)->one_click) return Err(Fault(Fault::Invalid{}));
  if (needs_.connectivity().network() == orvel_api::accounts::NetworkPath::Offline)
    return Err(Fault(Fault::Offline{}));
  // `one_click` holds only with at least one https address.
  ORVEL_TRY(unsubscribe::start_one_click(owner_, needs_, id, account, c->message, (*facts)->https.front()));
  return Armed(std::nullopt);
}

}  // namespace orvel_engine::worker
