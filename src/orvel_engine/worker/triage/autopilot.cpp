// The person's rules on the owner: the rules page, saving and deleting a
// rule, trying it on the inbox, running it now and undoing what one firing
// did. A rule acts on mail through the local journal (accounts the worker
// does not sync) or the write-back queue; each run records how to undo it.

#include <algorithm>
#include <map>
#include <set>

#include "orvel_api/rules_match.hpp"
#include "orvel_api/rules_read.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/role_suggest.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/autopilot.hpp"
#include "orvel_store/triage/rules.hpp"
#include "orvel_store/triage/triage.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
namespace rules = orvel_api::rules;
using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using orvel_core::Err;
using orvel_core::Result;
using orvel_store::autopilot::RunOp;

namespace {

using Arm = Result<std::optional<Answer>, Fault>;

constexpr std::int64_t kCandidatesMost = 2000;
constexpr std::int64_t kArrivalBatch = 200;
constexpr std::size_t kMatchesShown = 50;
constexpr std::int64_t kUndoableMs = 86'400'000;
// The name this engine's rule writes go by.
constexpr std::string_view kRuleServer = "local";

Fault rule_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

// Whether a rule may file mail into the box: never junk or trash, by its
// role, by the account's trash, or by what its name suggests. Where no
// write rights are at hand (Gmail), the role alone decides.
bool usable_box(const orvel_api::mail::BoxInfo& box, const std::optional<orvel_api::mail::WriteRights>& rights) {
  if (box.role == "junk" || box.role == "spam" || box.role == "trash") return false;
  if (!rights) return true;
  if (rights->trash && *rights->trash == box.id) return false;
  const auto suggested = orvel_store::roles::suggest(box.name);
  return !(suggested && (*suggested == "junk" || *suggested == "trash"));
}

}  // namespace

Outcome Triager::autopilot() {
  const std::int64_t now = owner_.clock().now().now_ms;
  auto groups = owner_.store().rules_book().rule_runs();
  if (!groups) return Err(rule_fault(groups.error()));
  rules::Autopilot page;
  for (const auto& g : *groups) {
    if (g.runs.empty()) continue;
    const auto& newest = g.runs.front();
    rules::RuleRun run{g.firing, newest.rule, newest.key, newest.subject, newest.sender, newest.at_ms, newest.did,
                       true, false, 0};
    std::set<Key> keys;
    for (const auto& r : g.runs) {
      if (!r.undone) {
        run.undone = false;
        if (now - r.at_ms < kUndoableMs) run.undoable = true;
      }
      keys.insert(r.key);
    }
    run.conversations = keys.size();
    page.runs.push_back(std::move(run));
  }
  auto all = owner_.store().rules_book().rules();
  if (!all) return Err(rule_fault(all.error()));
  page.rules = std::move(*all);
  return Outcome(Answer::Autopilot{std::move(page)});
}

Result<std::pair<std::vector<orvel_store::autopilot::RuleMail>, std::uint64_t>, Fault> Triager::rule_matches(
    const rules::Rule& rule) {
  const bool with_text = std::ranges::any_of(
      rule.when, [](const rules::Condition& c) { return std::holds_alternative<rules::Condition::Words>(c.v); });
  auto candidates = owner_.store().rules_book().rule_candidates(
      rule.account ? std::optional<std::string_view>(*rule.account) : std::nullopt, kCandidatesMost, with_text);
  if (!candidates) return Err(rule_fault(candidates.error()));
  const std::uint64_t scanned = candidates->size();
  std::erase_if(*candidates, [&](const auto& m) { return !rules::matches(rule.when, m.facts); });
  return std::pair(std::move(*candidates), scanned);
}

Result<void, Fault> Triager::act_rule(const rules::Rule& rule, const orvel_store::autopilot::RuleMail& mail,
                                      const std::vector<std::string>& targets,
                                      const orvel_store::projection::Catalog& catalog, std::string_view why,
                                      std::optional<std::int64_t>& firing) {
  // Accounts the worker syncs change through the provider; the others in
  // the local journal.
  const bool provider = needs_.sync_runs().watches.contains(mail.a);
  if (provider) {
    auto rights = owner_.store().write_back().write_rights(mail.a);
    if (!rights) {
      log::note("rule can't change mail", rule_fault(rights.error()));
      return {};
    }
    if (rights->upgrade) {
      log::note("rule can't change mail", client_refusal(orvel_source::reasons::kModifyScopeRequired));
      return {};
    }
    if (!rights->read && !owner_.settings().fixture) {
      log::note("rule can't change mail", Fault(Fault::ReadOnly{}));
      return {};
    }
  }
  if (targets.empty()) return {};
  const bool google = std::ranges::any_of(
      catalog.accounts, [&](const auto& a) { return a.id == mail.a && a.kind == "google"; });
  std::optional<orvel_api::mail::WriteRights> rights;
  if (provider && !google) {
    auto r = owner_.store().write_back().write_rights(mail.a);
    if (!r) return Err(rule_fault(r.error()));
    rights = std::move(*r);
  }
  std::vector<std::pair<std::string, std::string>> edit_targets;
  for (const auto& t : targets) edit_targets.emplace_back(mail.a, t);
  const auto find_box = [&](std::string_view value) -> const orvel_api::mail::BoxInfo* {
    const orvel_api::mail::BoxInfo* found = nullptr;
    for (const auto& b : catalog.boxes)
      if (b.account == mail.a && b.name == value) {
        found = &b;
        break;
      }
    if (!found)
      for (const auto& b : catalog.boxes)
        if (b.account == mail.a && b.leaf == value) {
          found = &b;
          break;
        }
    return found && usable_box(*found, rights) ? found : nullptr;
  };
  const std::int64_t now = owner_.clock().now().now_ms;
  // The sender is shown by name, by address when it has none.
  orvel_store::autopilot::NewRun run{rule.id, mail.a, mail.conversation, mail.entry, mail.facts.subject,
                                     mail.facts.name.empty() ? mail.facts.address : mail.facts.name,
                                     {}, {}, now, firing.value_or(0)};
  bool moved = false;
  for (const auto& action : rule.then) {
    std::optional<RunOp> op;
    std::optional<std::string> skipped;
    orvel_store::Result<std::optional<std::int64_t>> done = std::optional<std::int64_t>{};
    const auto local = [&](orvel_api::mail::Edit e) {
      done = owner_.store().write_back().local_edit(edit_targets, "@inboxes", e);
      if (done && *done) op = RunOp::Local{**done};
    };
    const auto queue = [&](MailAction a) {
      done = owner_.store().write_back().queue_mail(mail.a, mail.conversation, targets, a, now);
      if (done && *done) op = RunOp::Mail{**done};
    };
    if (std::holds_alternative<rules::Action::Done>(action.v)) {
      if (!provider) {
        local(orvel_api::mail::Edit::Archive{});
      } else if (moved && rights) {
        continue;
      } else if (google) {
        queue(MailAction::Archive{});
      } else {
        const bool has_archive = rights && rights->archive &&
                                 std::ranges::any_of(catalog.boxes, [&](const auto& b) {
                                   return b.account == mail.a && b.id == *rights->archive && usable_box(b, rights);
                                 });
        if (has_archive) {
          queue(MailAction::Archive{});
        } else {
          skipped = "no archive folder";
        }
      }
    } else if (std::holds_alternative<rules::Action::Star>(action.v)) {
      if (!provider) local(orvel_api::mail::Edit::Star{true});
      else queue(MailAction::Star{true});
    } else if (std::holds_alternative<rules::Action::Read>(action.v)) {
      if (!provider) local(orvel_api::mail::Edit::Read{true});
      else queue(MailAction::Read{true});
    } else if (auto* label = std::get_if<rules::Action::Label>(&action.v)) {
      if (!provider) continue;
      const auto* box = catalog.boxes.empty() ? nullptr : find_box(label->value);
      if (!box) {
        skipped = "label or folder unavailable";
      } else if (google) {
        queue(MailAction::Label{box->id, true});
      } else {
        queue(MailAction::Move{box->id});
        if (op) moved = true;
      }
    } else if (auto* remind = std::get_if<rules::Action::Remind>(&action.v)) {
      if (!provider) continue;
      auto still = owner_.store().write_back().scoped_targets("@inboxes", mail.a, mail.conversation);
      if (!still) {
        done = Err(still.error());
      } else if (still->empty()) {
        skipped = "already out of the inbox";
      } else {
        // Read at the moment the rule acts: the owner's clock keeps its
        // zone, not the time.
        const auto until = orvel_core::time::LocalClock::now().parse_when(remind->value);
        const auto snooze_box = std::ranges::find_if(catalog.boxes, [&](const orvel_api::mail::BoxInfo& b) {
          return b.account == mail.a && b.name == kSnoozeMailbox && usable_box(b, rights);
        });
        if (!until || snooze_box == catalog.boxes.end()) continue;
        auto queued = owner_.store().write_back().queue_mail(mail.a, mail.conversation, *still,
                                                             MailAction::Move{snooze_box->id}, now);
        if (!queued) {
          done = Err(queued.error());
        } else if (auto added =
                       owner_.store().triage().snooze_add(mail.a, mail.conversation, *until, snooze_box->id, now);
                   !added) {
          // The move must not go out without its snooze.
          done = Err(added.error());
          if (*queued)
            if (auto r = owner_.store().write_back().cancel_queued_group(**queued); !r) done = Err(r.error());
        } else {
          op = RunOp::Snooze{};
          if (rights) moved = true;
        }
      }
    }
    if (skipped) {
      log::note("rule action skipped", *skipped);
      continue;
    }
    if (!done) {
      log::note("rule action skipped", std::string(why) + ": " + rule_fault(done.error()).message());
      continue;
    }
    if (!op) continue;
    run.did.push_back(action);
    run.ops.push_back(std::move(*op));
  }
  if (run.ops.empty()) return {};
  auto seq = owner_.store().rules_book().note_rule_run(run);
  if (!seq) return Err(rule_fault(seq.error()));
  if (!firing) firing = *seq;
  if (provider) ORVEL_TRY(needs_.schedule_mail(mail.a));
  return owner_.changed({mail.a}, {Key{mail.a, mail.conversation}},
                        Changed{.directory = true, .list = true, .reader = true});
}

Result<void, Fault> Triager::undo_rule_step(const orvel_store::autopilot::RunRow& run, const RunOp& op) {
  const Changed what{.directory = true, .list = true, .reader = true};
  if (const auto* mail = std::get_if<RunOp::Mail>(&op.v)) {
    auto rights = owner_.store().write_back().write_rights(run.key.account);
    if (!rights) return Err(rule_fault(rights.error()));
    if (rights->upgrade) return Err(client_refusal(orvel_source::reasons::kModifyScopeRequired));
    if (!rights->read && !owner_.settings().fixture) return Err(Fault(Fault::ReadOnly{}));
    // What has not gone out yet is taken back; what may have reached the
    // provider is written back by a new group.
    auto back = owner_.store().write_back().undo_mail(mail->op, orvel_core::time::now_ms());
    if (!back) return Err(rule_fault(back.error()));
    ORVEL_TRY(owner_.changed({run.key.account}, {run.key}, what));
    if (*back) ORVEL_TRY(needs_.schedule_mail(run.key.account));
    return {};
  }
  if (const auto* local = std::get_if<RunOp::Local>(&op.v)) {
    auto touched = owner_.store().write_back().local_undo(local->op);
    if (!touched) return Err(rule_fault(touched.error()));
    std::vector<Key> keys;
    for (auto& [a, c] : *touched) keys.push_back(Key{std::move(a), std::move(c)});
    return owner_.changed({run.key.account}, std::move(keys), what);
  }
  auto back = unsnooze(run.key);
  if (!back && !std::holds_alternative<Fault::Stale>(back.error().v)) return Err(std::move(back).error());
  return {};
}

void Triager::autopilot_turn() {
  const auto not_read = [](const Fault& f) { log::note("rule arrivals not read", f); };
  auto book = owner_.store().rules_book();
  auto all = book.rules();
  if (!all) return not_read(rule_fault(all.error()));
  std::vector<rules::Rule> on;
  for (auto& r : *all)
    if (r.on) on.push_back(std::move(r));
  if (on.empty()) {
    // Mail that comes while every rule is off is never acted on later.
    auto newest = book.rule_arrivals(1);
    if (!newest) return not_read(rule_fault(newest.error()));
    if (auto r = book.rules_seen(newest->second); !r) return not_read(rule_fault(r.error()));
    return;
  }
  // One firing per rule for the whole turn.
  std::map<std::string, std::int64_t> firings;
  for (;;) {
    auto batch = book.rule_arrivals(kArrivalBatch);
    if (!batch) return not_read(rule_fault(batch.error()));
    auto& [arrivals, newest] = *batch;
    if (arrivals.empty()) {
      if (auto r = book.rules_seen(newest); !r) return not_read(rule_fault(r.error()));
      return;
    }
    auto catalog = owner_.store().read_model().catalog();
    if (!catalog) return not_read(rule_fault(catalog.error()));
    for (const auto& mail : arrivals) {
      // The computer that fetches the account runs its rules.
      if (!needs_.fetches(mail.a)) continue;
      auto targets = owner_.store().write_back().scoped_targets("@inboxes", mail.a, mail.conversation);
      if (!targets) return not_read(rule_fault(targets.error()));
      for (const auto& rule : on) {
        if (rule.account && *rule.account != mail.a) continue;
        if (!rules::matches(rule.when, mail.facts)) continue;
        auto ran = book.rule_ran_on(rule.id, mail.a, mail.entry);
        if (!ran) return not_read(rule_fault(ran.error()));
        if (*ran) continue;
        std::optional<std::int64_t> firing;
        if (auto f = firings.find(rule.id); f != firings.end()) firing = f->second;
        if (auto acted = act_rule(rule, mail, *targets, *catalog, "arrival", firing); !acted) {
          log::note("rule did not finish", acted.error());
          continue;
        }
        if (firing) firings[rule.id] = *firing;
      }
    }
    if (auto r = book.rules_seen(arrivals.back().seq); !r) return not_read(rule_fault(r.error()));
    if (static_cast<std::int64_t>(arrivals.size()) < kArrivalBatch) return;
  }
}

Result<void, Fault> Triager::make_rule_labels(const rules::Rule& rule) {
  std::set<std::string> names;
  for (const auto& action : rule.then)
    if (const auto* label = std::get_if<rules::Action::Label>(&action.v)) names.insert(label->value);
  if (names.empty()) return {};
  auto catalog = owner_.store().read_model().catalog();
  if (!catalog) return Err(rule_fault(catalog.error()));
  auto google = owner_.store().account_book().google_accounts();
  if (!google) return Err(rule_fault(google.error()));
  for (const auto& account : *google) {
    if (rule.account && *rule.account != account.a) continue;
    for (const auto& name : names) {
      const bool there = std::ranges::any_of(
          catalog->boxes, [&](const auto& b) { return b.account == account.a && b.name == name; });
      if (there) continue;
      // Its failure on the server is logged when the job ends.
      if (auto r = needs_.label_command(labels::kRuleLabelRequest, account.a, labels::LabelJob{labels::LabelJob::Create{name}});
          !r)
        log::note("rule label not requested", r.error());
    }
  }
  return {};
}

Result<std::optional<Answer>, Fault> Triager::autopilot_command(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  const auto page = [&]() -> Arm {
    auto p = autopilot();
    if (!p) return Err(std::move(p).error());
    return Arm(std::move(*p));
  };
  if (std::holds_alternative<cmd::Rules>(v)) return page();
  if (auto* c = std::get_if<cmd::PutRule>(&v)) {
    rules::Rule& rule = c->value;
    if (rule.on &&
        (rules::problem(rule, orvel_core::time::LocalClock::now()) || !rules::read(rule.said).unread.empty()))
      return Err(Fault(Fault::Invalid{}));
    if (rule.account) {
      auto synthetic = owner_.store().account_book().synthetic_key(*rule.account);
      if (!synthetic) return Err(rule_fault(synthetic.error()));
      if (!*synthetic) {
        auto resolved = needs_.account_id(*rule.account);
        if (!resolved) return Err(std::move(resolved).error());
        rule.account = std::move(*resolved);
      }
    }
    // Mail that came before the rule is settled by the rules there were then.
    autopilot_turn();
    auto written = owner_.store().rules_book().put_rule(rule, kRuleServer, orvel_core::time::now_ms());
    if (!written) return Err(rule_fault(written.error()));
    if (*written && rule.on) ORVEL_TRY(make_rule_labels(rule));
    return page();
  }
  if (auto* c = std::get_if<cmd::DeleteRule>(&v)) {
    if (auto r = owner_.store().rules_book().delete_rule(c->value, orvel_core::time::now_ms()); !r)
      return Err(rule_fault(r.error()));
    return page();
  }
  if (auto* c = std::get_if<cmd::DryRunRule>(&v)) {
    ORVEL_TRY_ASSIGN(auto found, rule_matches(c->value));
    rules::RuleMatches out;
    out.total = found.first.size();
    out.scanned = found.second;
    for (const auto& m : found.first) {
      if (out.keys.size() == kMatchesShown) break;
      out.keys.push_back(Key{m.a, m.conversation});
    }
    return Arm(Answer(Answer::RuleMatches{std::move(out)}));
  }
  if (auto* c = std::get_if<cmd::RunRule>(&v)) {
    auto all = owner_.store().rules_book().rules();
    if (!all) return Err(rule_fault(all.error()));
    auto rule = std::ranges::find_if(*all, [&](const rules::Rule& r) { return r.id == c->value; });
    if (rule == all->end()) return Err(Fault(Fault::Invalid{}));
    ORVEL_TRY_ASSIGN(auto found, rule_matches(*rule));
    auto catalog = owner_.store().read_model().catalog();
    if (!catalog) return Err(rule_fault(catalog.error()));
    std::optional<std::int64_t> firing;
    for (const auto& m : found.first) {
      if (!needs_.fetches(m.a)) continue;
      auto targets = owner_.store().write_back().scoped_targets("@inboxes", m.a, m.conversation);
      if (!targets) return Err(rule_fault(targets.error()));
      ORVEL_TRY(act_rule(*rule, m, *targets, *catalog, "now", firing));
    }
    return page();
  }
  if (auto* c = std::get_if<cmd::UndoRuleRun>(&v)) {
    auto runs = owner_.store().rules_book().rule_firing(c->value);
    if (!runs) return Err(rule_fault(runs.error()));
    const std::int64_t now = owner_.clock().now().now_ms;
    std::erase_if(*runs, [&](const auto& r) { return r.undone || now - r.at_ms >= kUndoableMs; });
    if (runs->empty()) return Err(Fault(Fault::Stale{}));
    std::optional<Fault> first;
    for (const auto& run : *runs) {
      std::optional<Fault> failed;
      for (auto op = run.ops.rbegin(); op != run.ops.rend(); ++op) {
        if (auto r = undo_rule_step(run, *op); !r) {
          failed = std::move(r).error();
          break;
        }
      }
      if (failed) {
        if (!first) first = std::move(failed);
        continue;
      }
      if (auto r = owner_.store().rules_book().rule_row_undone(run.seq); !r) return Err(rule_fault(r.error()));
    }
    if (first) return Err(std::move(*first));
    return page();
  }
  if (auto* c = std::get_if<cmd::ReadRule>(&v)) return read_rule_sentence(id, c->value);
  return Err(Fault(Fault::Invalid{}));
}

}  // namespace orvel_engine::worker
