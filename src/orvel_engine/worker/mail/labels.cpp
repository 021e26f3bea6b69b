// The label and mailbox-role commands. A label change is made on the Gmail
// server first; only once it is accepted is it recorded, journaled for undo
// and answered (finish_label). Mailbox roles of IMAP accounts are local.

#include "orvel_engine/worker/mail/labels.hpp"

#include <map>

#include "orvel_api/mail_action.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/error.hpp"
#include "orvel_text/control.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_core::Err;
using labels::LabelJob;

namespace {

// An arm's end: an answer now, or none when a job answers the request later.
using Armed = orvel_core::Result<std::optional<Answer>, Fault>;

constexpr std::size_t kLabelBytes = 225;
constexpr Changed kLabelsChanged{.directory = true, .list = true, .reader = true};

Fault label_fault(const orvel_store::Error& e) {
  return orvel_store::to_fault(e);
}

Fault label_permission(std::string_view reason) {
  orvel_source::ProviderFailure f;
  f.kind = orvel_source::FailureKind::Permission;
  f.reason = orvel_domain::statics::keep(reason);
  f.domain = "client";
  return Fault(Fault::Provider{f});
}

// The account's own label: its current name; Stale for any other mailbox.
orvel_core::Result<std::string, Fault> own_label(orvel_store::Store& store, const std::string& account,
                                                 const std::string& label) {
  auto name = store.label_name(account, label);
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

Armed Worker::create_label(std::uint64_t id, orvel_api::command::CreateLabel& c) {
  ORVEL_TRY_ASSIGN(auto account, account_id(c.account));
  auto name = labels::checked_name(c.name, true);
  if (!name) return Err(Fault(Fault::Invalid{}));
  ORVEL_TRY(label_command(id, account, LabelJob{LabelJob::Create{std::move(*name)}}));
  return Armed(std::nullopt);
}

Armed Worker::rename_label(std::uint64_t id, orvel_api::command::RenameLabel& c) {
  ORVEL_TRY_ASSIGN(auto account, account_id(c.account));
  ORVEL_TRY_ASSIGN(auto current, own_label(store, account, c.label));
  auto name = labels::checked_name(c.name, false);
  if (!name) return Err(Fault(Fault::Invalid{}));
  auto nested = store.nested_labels(account, current);
  if (!nested) return Err(label_fault(nested.error()));
  LabelJob::Rename job{c.label, current, *name, {}};
  for (auto& [nid, nname] : *nested)
    job.nested.emplace_back(nid, nname, *name + nname.substr(current.size()));
  ORVEL_TRY(label_command(id, account, LabelJob{std::move(job)}));
  return Armed(std::nullopt);
}

Armed Worker::delete_label(std::uint64_t id, orvel_api::command::DeleteLabel& c) {
  ORVEL_TRY_ASSIGN(auto account, account_id(c.account));
  ORVEL_TRY_ASSIGN(auto current, own_label(store, account, c.label));
  ORVEL_TRY(label_command(id, account, LabelJob{LabelJob::Delete{c.label, std::move(current)}}));
  return Armed(std::nullopt);
}

Outcome Worker::label_impact(orvel_api::command::LabelImpact& c) {
  ORVEL_TRY_ASSIGN(auto account, account_id(c.account));
  ORVEL_TRY(own_label(store, account, c.label));
  auto impact = store.label_impact(account, c.label);
  if (!impact) return Err(label_fault(impact.error()));
  return Outcome(Answer::LabelImpact{impact->conversations, impact->messages, impact->only_here});
}

Armed Worker::undo_label(std::uint64_t id, std::int64_t group) {
  auto changes = store.label_group(group);
  if (!changes) return Err(label_fault(changes.error()));
  const std::string account = changes->front().a;
  ORVEL_TRY(label_command(id, account, LabelJob{LabelJob::Undo{std::move(*changes), group}}));
  return Armed(std::nullopt);
}

Outcome Worker::set_mailbox_role(orvel_api::command::SetMailboxRole& c) {
  ORVEL_TRY_ASSIGN(auto account, account_id(c.account));
  if (auto r = store.set_mailbox_role(account, c.role, c.mailbox); !r) return Err(label_fault(r.error()));
  ORVEL_TRY(changed({account}, {}, kLabelsChanged));
  return Outcome(Answer::Configured{});
}

orvel_core::Result<void, Fault> Worker::label_command(std::uint64_t id, const std::string& account,
                                                      labels::LabelJob job) {
  (void)id;
  auto rights = store.write_rights(account);
  if (!rights) return Err(label_fault(rights.error()));
  if (rights->upgrade) return Err(label_permission("modifyScopeRequired"));
  if (!rights->read && !settings.fixture) return Err(Fault(Fault::ReadOnly{}));
  ORVEL_TRY_ASSIGN(auto google, google_config(account));
  if (!google) {
    ORVEL_TRY(config(account));
    return Err(label_permission("labelsGmailOnly"));
  }
  // The Gmail calls that create, rename and delete labels come with the
  // Gmail source; until then the request is refused and nothing changes.
  (void)job;
  return Err(Fault(Fault::Invalid{}));
}

void Worker::finish_label(std::uint64_t request, const std::string& account, const labels::LabelJob& job,
                          orvel_core::Result<labels::LabelDone, Fault> done) {
  if (!done) {
    reply(request, Outcome(Err(std::move(done).error())));
    return;
  }
  reply(request, apply_label(account, job, *done));
}

Outcome Worker::apply_label(const std::string& account, const labels::LabelJob& job, const labels::LabelDone& done) {
  const std::int64_t now = orvel_core::time::now_ms();
  auto fail = [](const orvel_store::Error& e) { return Outcome(Err(label_fault(e))); };
  std::int64_t group = 0;
  std::string label = done.label;
  if (auto* c = std::get_if<LabelJob::Create>(&job.v)) {
    auto row = store.label_created(account, done.label, c->name, std::nullopt, now);
    if (!row) return fail(row.error());
    group = *row;
  } else if (auto* r = std::get_if<LabelJob::Rename>(&job.v)) {
    // The label and those nested under it share one group: one undo restores all.
    auto row = store.label_renamed(account, r->label, r->name, r->new_name, std::nullopt, now);
    if (!row) return fail(row.error());
    group = *row;
    for (const auto& [nid, nname, nnew] : r->nested)
      if (auto n = store.label_renamed(account, nid, nname, nnew, group, now); !n) return fail(n.error());
    label = r->label;
  } else if (auto* d = std::get_if<LabelJob::Delete>(&job.v)) {
    auto row = store.label_deleted(account, d->label, d->name, now);
    if (!row) return fail(row.error());
    group = *row;
    label = d->label;
  } else {
    const auto& u = std::get<LabelJob::Undo>(job.v);
    std::optional<std::int64_t> back;
    for (const auto& change : u.changes) {
      orvel_store::Result<std::int64_t> row = std::int64_t{0};
      if (change.kind == "create") {
        row = store.label_deleted(account, change.label, change.after.value_or(""), now);
      } else if (change.kind == "rename") {
        row = store.label_renamed(account, change.label, change.after.value_or(""), change.before.value_or(""),
                                  back, now);
      } else {
        row = store.label_created(account, change.label, change.before.value_or(""), back, now);
        if (row) {
          // The messages that carried the label get it back through the write-back.
          std::map<std::string, std::vector<std::string>> by_thread;
          for (const auto& entry : change.members) {
            auto thread = store.connection().query_optional<std::string>(
                "SELECT conversation FROM entries WHERE a=?1 AND id=?2", account, entry);
            if (!thread) return fail(thread.error());
            if (*thread) by_thread[**thread].push_back(entry);
          }
          std::vector<std::pair<std::string, std::vector<std::string>>> sets(by_thread.begin(), by_thread.end());
          if (!sets.empty()) {
            const orvel_api::mail::MailAction add(orvel_api::mail::MailAction::Label{change.label, true});
            if (auto q = store.queue_mail_set(account, sets, add, now); !q) return fail(q.error());
            ORVEL_TRY(schedule_mail(account));
          }
        }
      }
      if (!row) return fail(row.error());
      if (!back) back = *row;
    }
    if (auto r = store.label_undone(u.group); !r) return fail(r.error());
    group = u.group;
    label = u.changes.empty() ? done.label : u.changes.front().label;
  }
  ORVEL_TRY(changed({account}, {}, kLabelsChanged));
  return Outcome(Answer::Label{group, std::move(label)});
}

}  // namespace orvel_engine::worker
