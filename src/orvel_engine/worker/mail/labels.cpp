// The label and mailbox-role commands. A label change is made on the Gmail
// server first; only once it is accepted is it recorded, journaled for undo
// and answered (finish_label). Mailbox roles of IMAP accounts are local.

#include "orvel_engine/worker/mail/labels.hpp"

#include <map>

#include "orvel_api/fault_client.hpp"
#include "orvel_api/mail_action.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mail/labels_gmail.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "source_gmail/gmail.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/triage/triage.hpp"
#include "orvel_store/error.hpp"
#include "source_gmail/http/admission.hpp"
#include "orvel_text/control.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using labels::LabelJob;

namespace {

// An arm's end: an answer now, or none when a job answers the request later.
using Armed = orvel_core::Result<std::optional<Answer>, Fault>;

constexpr std::size_t kLabelBytes = 225;
constexpr Changed kLabelsChanged{.directory = true, .list = true, .reader = true};
// A recorded label change renames or empties mailboxes all over the account.
constexpr Changed kLabelsRecorded{.directory = true, .list = true, .reader = false, .whole_account = true};

Fault label_fault(const orvel_store::Error& e) {
  return orvel_store::to_fault(e);
}

Fault label_permission(orvel_domain::statics::Kept reason) {
  return orvel_api::fault::client_fault(orvel_source::FailureKind::Permission, reason);
}

// The account's own label: its current name; Stale for any other mailbox.
orvel_core::Result<std::string, Fault> own_label(orvel_store::Store& store, const std::string& account,
                                                 const std::string& label) {
  auto name = store.write_back().label_name(account, label);
  if (!name) return Err(label_fault(name.error()));
  if (!*name) return Err(Fault(Fault::Stale{}));
  return std::move(**name);
}

}  // namespace

namespace labels {

std::optional<std::string> checked_name(std::string_view name, bool create) {
  const std::string_view trimmed = orvel_core::unicode::trim(name);
  if (trimmed.empty() || trimmed.size() > kLabelBytes) return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto d = orvel_core::unicode::decode(trimmed, i);
    if (orvel_text::is_control(d.c)) return std::nullopt;
    i += d.len;
  }
  if (create && (trimmed.front() == '/' || trimmed.back() == '/')) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace labels

Armed MailActions::create_label(std::uint64_t id, orvel_api::command::CreateLabel& c) {
  ORVEL_TRY_ASSIGN(auto account, needs_.account_id(c.account));
  auto name = labels::checked_name(c.name, true);
  if (!name) return Err(Fault(Fault::Invalid{}));
  ORVEL_TRY(label_command(id, account, LabelJob{LabelJob::Create{std::move(*name)}}));
  return Armed(std::nullopt);
}

Armed MailActions::rename_label(std::uint64_t id, orvel_api::command::RenameLabel& c) {
  ORVEL_TRY_ASSIGN(auto account, needs_.account_id(c.account));
  ORVEL_TRY_ASSIGN(auto current, own_label(owner_.store(), account, c.label));
  auto name = labels::checked_name(c.name, false);
  if (!name) return Err(Fault(Fault::Invalid{}));
  auto nested = owner_.store().write_back().nested_labels(account, current);
  if (!nested) return Err(label_fault(nested.error()));
  LabelJob::Rename job{c.label, current, *name, {}};
  for (auto& [nid, nname] : *nested)
    job.nested.emplace_back(nid, nname, *name + nname.substr(current.size()));
  ORVEL_TRY(label_command(id, account, LabelJob{std::move(job)}));
  return Armed(std::nullopt);
}

Armed MailActions::delete_label(std::uint64_t id, orvel_api::command::DeleteLabel& c) {
  ORVEL_TRY_ASSIGN(auto account, needs_.account_id(c.account));
  ORVEL_TRY_ASSIGN(auto current, own_label(owner_.store(), account, c.label));
  ORVEL_TRY(label_command(id, account, LabelJob{LabelJob::Delete{c.label, std::move(current)}}));
  return Armed(std::nullopt);
}

Outcome MailActions::label_impact(orvel_api::command::LabelImpact& c) {
  ORVEL_TRY_ASSIGN(auto account, needs_.account_id(c.account));
  ORVEL_TRY(own_label(owner_.store(), account, c.label));
  auto impact = owner_.store().write_back().label_impact(account, c.label);
  if (!impact) return Err(label_fault(impact.error()));
  return Outcome(Answer::LabelImpact{impact->conversations, impact->messages, impact->only_here});
}

Armed MailActions::undo_label(std::uint64_t id, std::int64_t group) {
  auto changes = owner_.store().write_back().label_group(group);
  if (!changes) return Err(label_fault(changes.error()));
  const std::string account = changes->front().a;
  ORVEL_TRY(label_command(id, account, LabelJob{LabelJob::Undo{std::move(*changes), group}}));
  return Armed(std::nullopt);
}

Outcome MailActions::set_mailbox_role(orvel_api::command::SetMailboxRole& c) {
  ORVEL_TRY_ASSIGN(auto account, needs_.account_id(c.account));
  if (auto r = owner_.store().write_back().set_mailbox_role(account, c.role, c.mailbox); !r) return Err(label_fault(r.error()));
  ORVEL_TRY(owner_.changed({account}, {}, kLabelsChanged));
  return Outcome(Answer::Configured{});
}

orvel_core::Result<void, Fault> MailActions::label_command(std::uint64_t id, const std::string& account,
                                                           labels::LabelJob job) {
  auto rights = owner_.store().write_back().write_rights(account);
  if (!rights) return Err(label_fault(rights.error()));
  if (rights->upgrade) return Err(label_permission(orvel_source::reasons::kModifyScopeRequired));
  if (!rights->read && !owner_.settings().fixture) return Err(Fault(Fault::ReadOnly{}));
  ORVEL_TRY_ASSIGN(auto remote_of, needs_.remote(account));
  if (!remote_of.google) return Err(label_permission("labelsGmailOnly"));
  // The calls go over the account's Gmail API client unless a test gives its
  // own; without a client the request is refused and nothing changes.
  std::shared_ptr<labels::GmailLabels> server = gmail_labels ? gmail_labels : labels::api_labels(remote_of);
  if (!server) return Err(Fault(Fault::Invalid{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  // Not tied to the account's sync run: its handle is let go at once.
  (void)owner_.jobs().spawn(rt->executor(),
                   [](std::shared_ptr<labels::GmailLabels> server, orvel_store::google::GoogleAccount on,
                      std::string account, labels::LabelJob job, std::uint64_t request) -> asio::awaitable<Done> {
                     // Its requests go ahead of the account's background reads.
                     const source_gmail::http::Lane lane = source_gmail::http::Lane::make(0);
                     // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
                     auto running = labels::run_label_job(std::move(server), std::move(on), job);
                     auto done = co_await lane.run(std::move(running));
                     co_return Done(Done::Label{std::move(account), std::move(job), request, std::move(done)});
                   }(std::move(server), std::move(*remote_of.google), account, std::move(job), id));
  return {};
}

namespace labels {

asio::awaitable<orvel_core::Result<LabelDone, Fault>> run_label_job(std::shared_ptr<GmailLabels> server,
                                                                    orvel_store::google::GoogleAccount on,
                                                                    LabelJob job) {
  if (auto* c = std::get_if<LabelJob::Create>(&job.v)) {
    auto call = server->create_label(on, c->name);
    auto made = co_await std::move(call);
    if (!made) co_return Err(std::move(made).error());
    co_return LabelDone{LabelDone::Created{std::move(*made)}};
  }
  if (auto* r = std::get_if<LabelJob::Rename>(&job.v)) {
    auto call = server->rename_label(on, r->label, r->new_name);
    if (auto renamed = co_await std::move(call); !renamed) co_return Err(std::move(renamed).error());
    for (const auto& [nid, nname, nnew] : r->nested) {
      auto nested = server->rename_label(on, nid, nnew);
      if (auto renamed = co_await std::move(nested); !renamed) co_return Err(std::move(renamed).error());
    }
    co_return LabelDone{LabelDone::Renamed{}};
  }
  if (auto* d = std::get_if<LabelJob::Delete>(&job.v)) {
    auto call = server->delete_label(on, d->label);
    if (auto deleted = co_await std::move(call); !deleted) co_return Err(std::move(deleted).error());
    co_return LabelDone{LabelDone::Deleted{}};
  }
  // An undo makes the inverse of each change; a deleted label comes back
  // under a new id.
  std::optional<std::string> made_again;
  for (const auto& change : std::get<LabelJob::Undo>(job.v).changes) {
    if (change.kind == "create") {
      auto call = server->delete_label(on, change.label);
      if (auto deleted = co_await std::move(call); !deleted) co_return Err(std::move(deleted).error());
    } else if (change.kind == "rename") {
      auto call = server->rename_label(on, change.label, change.before.value_or(""));
      if (auto renamed = co_await std::move(call); !renamed) co_return Err(std::move(renamed).error());
    } else {
      auto call = server->create_label(on, change.before.value_or(""));
      auto made = co_await std::move(call);
      if (!made) co_return Err(std::move(made).error());
      made_again = std::move(*made);
    }
  }
  co_return LabelDone{LabelDone::Undone{std::move(made_again)}};
}

// The label calls over the account's Gmail API client. Each call makes a
// Gmail source of its own over the shared client, so the client's token,
// budget and write switch hold for it; the source checks the account's
// identity before it writes.
namespace {

using orvel_core::Result;

class ApiLabels final : public GmailLabels {
 public:
  explicit ApiLabels(Remote remote) : remote_(std::move(remote)) {}

  asio::awaitable<Result<std::string, Fault>> create_label(orvel_store::google::GoogleAccount,
                                                           std::string name) override {
    auto gmail = gmail_source(remote_);
    if (!gmail) co_return Err(Fault(Fault::Invalid{}));
    auto call = gmail->create_label(name);
    auto made = co_await std::move(call);
    if (!made) co_return Err(Fault::from(made.error()));
    co_return std::move(*made);
  }

  asio::awaitable<Result<void, Fault>> rename_label(orvel_store::google::GoogleAccount, std::string label,
                                                    std::string name) override {
    auto gmail = gmail_source(remote_);
    if (!gmail) co_return Err(Fault(Fault::Invalid{}));
    auto call = gmail->rename_label(label, name);
    if (auto done = co_await std::move(call); !done) co_return Err(Fault::from(done.error()));
    co_return Result<void, Fault>();
  }

  asio::awaitable<Result<void, Fault>> delete_label(orvel_store::google::GoogleAccount, std::string label) override {
    auto gmail = gmail_source(remote_);
    if (!gmail) co_return Err(Fault(Fault::Invalid{}));
    auto call = gmail->delete_label(label);
    if (auto done = co_await std::move(call); !done) co_return Err(Fault::from(done.error()));
    co_return Result<void, Fault>();
  }

 private:
  Remote remote_;
};

}  // namespace

std::shared_ptr<GmailLabels> api_labels(const Remote& remote) {
  if (remote.kind != Remote::Kind::Gmail || !remote.gmail || !remote.google) return nullptr;
  return std::make_shared<ApiLabels>(remote);
}

}  // namespace labels

void MailActions::finish_label(std::uint64_t request, const std::string& account, const labels::LabelJob& job,
                               orvel_core::Result<labels::LabelDone, Fault> done) {
  Outcome answer = done ? apply_label(account, job, *done) : Outcome(Err(std::move(done).error()));
  if (request == labels::kRuleLabelRequest) {
    if (!answer) log::note("rule label not made", answer.error());
    return;
  }
  if (request == kSnoozeLabelRequest) {
    needs_.snooze_label_made(account, answer);
    return;
  }
  owner_.reply(request, std::move(answer));
}

namespace {

// Whether the server's result is of the job's kind.
bool label_done_fits(const LabelJob& job, const labels::LabelDone& done) {
  return job.v.index() == done.v.index();
}

}  // namespace

Outcome MailActions::apply_label(const std::string& account, const labels::LabelJob& job,
                                 const labels::LabelDone& done) {
  using labels::LabelDone;
  const std::int64_t now = orvel_core::time::now_ms();
  auto fail = [](const orvel_store::Error& e) { return Outcome(Err(label_fault(e))); };
  if (!label_done_fits(job, done)) return Err(Fault(Fault::Invalid{}));
  std::int64_t group = 0;
  std::string label;
  if (auto* c = std::get_if<LabelJob::Create>(&job.v)) {
    const auto& made = std::get<LabelDone::Created>(done.v).label;
    auto row = owner_.store().write_back().label_created(account, made, c->name, std::nullopt, now);
    if (!row) return fail(row.error());
    group = *row;
    label = made;
  } else if (auto* r = std::get_if<LabelJob::Rename>(&job.v)) {
    // The label and those nested under it share one group: one undo restores all.
    auto row = owner_.store().write_back().label_renamed(account, r->label, r->name, r->new_name, std::nullopt, now);
    if (!row) return fail(row.error());
    group = *row;
    for (const auto& [nid, nname, nnew] : r->nested)
      if (auto n = owner_.store().write_back().label_renamed(account, nid, nname, nnew, group, now); !n) return fail(n.error());
    label = r->label;
  } else if (auto* d = std::get_if<LabelJob::Delete>(&job.v)) {
    auto row = owner_.store().write_back().label_deleted(account, d->label, d->name, now);
    if (!row) return fail(row.error());
    group = *row;
    label = d->label;
  } else {
    const auto& u = std::get<LabelJob::Undo>(job.v);
    const auto& made = std::get<LabelDone::Undone>(done.v).label;
    if (auto r = owner_.store().write_back().label_undone(u.group); !r) return fail(r.error());
    // Each inverse change is journaled as a group of its own, undone at once:
    // an undo is never undone again.
    auto undone_at_once = [&](const orvel_store::Result<std::int64_t>& row) -> orvel_core::Result<void, Fault> {
      if (!row) return Err(label_fault(row.error()));
      if (auto r = owner_.store().write_back().label_undone(*row); !r) return Err(label_fault(r.error()));
      return {};
    };
    for (const auto& change : u.changes) {
      if (change.kind == "create") {
        ORVEL_TRY(undone_at_once(owner_.store().write_back().label_deleted(account, change.label, change.after.value_or(""), now)));
      } else if (change.kind == "rename") {
        ORVEL_TRY(undone_at_once(owner_.store().write_back().label_renamed(account, change.label, change.after.value_or(""),
                                                     change.before.value_or(""), std::nullopt, now)));
      } else {
        if (!made) return Err(Fault(Fault::Invalid{}));
        ORVEL_TRY(undone_at_once(
            owner_.store().write_back().label_created(account, *made, change.before.value_or(""), std::nullopt, now)));
        ORVEL_TRY(relabel(account, *made, change.members, now));
      }
    }
    group = u.group;
    label = made.value_or("");
  }
  ORVEL_TRY(owner_.changed({account}, {}, kLabelsRecorded));
  return Outcome(Answer::Label{group, std::move(label)});
}

orvel_core::Result<void, Fault> MailActions::relabel(const std::string& account, const std::string& label,
                                                     const std::vector<std::string>& members, std::int64_t now) {
  // The messages that carried the deleted label get the new one through the
  // write-back, grouped by conversation.
  std::map<std::string, std::vector<std::string>> by_thread;
  for (const auto& entry : members) {
    auto thread = owner_.store().reader_reads().entry_conversation(account, entry);
    if (!thread) return Err(label_fault(thread.error()));
    if (*thread) by_thread[**thread].push_back(entry);
  }
  if (by_thread.empty()) return {};
  std::vector<std::pair<std::string, std::vector<std::string>>> sets(by_thread.begin(), by_thread.end());
  const orvel_api::mail::MailAction add(orvel_api::mail::MailAction::Label{label, true});
  auto queued = owner_.store().write_back().queue_mail_set(account, sets, add, now);
  if (!queued) return Err(label_fault(queued.error()));
  if (*queued) ORVEL_TRY(needs_.schedule_mail(account));
  return {};
}

}  // namespace orvel_engine::worker
