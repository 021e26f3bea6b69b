#pragma once

// The owner's triage role: snoozes and the snooze mailbox they wait for,
// follow-ups, muted conversations and blocked senders, the person's rules
// (the rules page, trying, running and undoing them, reading a rule
// sentence), the screener and the reads of senders, and the timed turns
// that bring due things back and put away quieted and screened new mail.
// It sees the rest of the owner through Owner and what it asks of other
// features through Needs. Owner thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/answer/sender.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/followup.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_api/rules.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/worker/mail/labels.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/role_needs.hpp"
#include "orvel_engine/worker/triage/triage.hpp"
#include "orvel_store/triage/autopilot.hpp"

namespace orvel_store::projection {
struct Catalog;
}

namespace orvel_engine::worker {

class Owner;
class Accounts;
namespace morvane {
class Open;
}

class Triager {
 public:
  // What the triage role asks of the owner's other features.
  class Needs : public RoleNeeds {
   public:
    virtual Accounts& accounts() = 0;
    virtual orvel_core::Result<void, Fault> require_mail_writes(const std::string& account) = 0;
    // Whether this computer talks to the account's provider itself.
    virtual bool fetches(const std::string& account) const = 0;
    // Storage when the profile's disk is not full.
    virtual orvel_core::Result<void, Fault> space_ok() = 0;
    // A label command on the account's Gmail server; the snooze label is
    // made through it, and its finish hands the result to snooze_label_made.
    virtual orvel_core::Result<void, Fault> label_command(std::uint64_t id, const std::string& account,
                                                          labels::LabelJob job) = 0;
    // The agent server's link, and whether a client of it is held afterwards.
    virtual morvane::Open& agent_link() = 0;
    virtual bool ensure_client() = 0;

   protected:
    ~Needs() = default;
  };

  Triager(Owner& owner, Needs& needs) : owner_(owner), needs_(needs) {}
  Triager(const Triager&) = delete;
  Triager& operator=(const Triager&) = delete;

  // The whole state; tests look into it.
  Triage& state() { return triage; }

  // ---- commands.cpp, autopilot.cpp, screened.cpp: the triage and rule commands, the reads of senders ----
  // The arms of the triage commands and of the seven rule commands.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> triage_command(
      std::uint64_t id, orvel_api::command::Command& command);
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> autopilot_command(
      std::uint64_t id, orvel_api::command::Command& command);
  // The inbox by sender (at most 200 groups) and the screener's waiting list.
  Outcome sender_groups();
  Outcome screener_senders();

  // ---- snooze.cpp: snoozes ----
  // Snoozes the conversation; `id` is answered now, or once the account's
  // snooze mailbox is made.
  orvel_core::Result<void, Fault> snooze(std::uint64_t id, const orvel_api::list::Key& key, std::int64_t until_ms);
  // The id of the account's snooze mailbox; none while it has none.
  orvel_core::Result<std::optional<std::string>, Fault> snooze_label(const std::string& account);
  // The snooze mailbox was made (or not): the snoozes waiting for it go on.
  void snooze_label_made(const std::string& account, const Outcome& made);

  // ---- rule_read_commands.cpp: the end of a rule sentence's reading job, answering `request` ----
  void finish_rule_read(std::uint64_t request, std::uint64_t generation, orvel_api::rules::Reading plain,
                        std::optional<orvel_api::rules::Reading> merged);

  // ---- later.cpp, screen_turn.cpp, autopilot.cpp: what comes due with time ----
  // When the later tick should next run, wall clock ms: the earliest return
  // of a snooze, due of a scheduled send or look at a follow-up, or now
  // while new mail waits for the quiet scan; none when nothing waits.
  std::optional<std::int64_t> next_later();
  // Releases the due scheduled sends, drops the snoozes ended elsewhere,
  // brings the due ones back, returns the unanswered follow-ups and puts
  // away muted and blocked new mail; how many things it acted on.
  orvel_core::Result<std::uint64_t, Fault> later_tick();
  // Whether the mesh holds this server's timed work back.
  bool later_held() const;
  // While the screener is on, holds the first mail of new senders out of
  // the inbox; failures go to the engine log.
  void screen_turn();
  // Runs the rules that are on over the inbox mail that arrived since the
  // last turn, each acting at most once on a message; failures go to the
  // engine log.
  void autopilot_turn();

 private:
  // ---- snooze.cpp ----
  Outcome unsnooze(const orvel_api::list::Key& key);
  Outcome snooze_now(const orvel_api::list::Key& key, std::int64_t until_ms, const std::string& label);
  // Starts the job that makes (when `missing`) the IMAP account's snooze
  // folder and reads its writable folders again; it ends in snooze_label_made.
  orvel_core::Result<void, Fault> prepare_imap_snooze(const std::string& account, bool missing);
  // Brings the conversation back to the inbox; `due` marks it unread and returned.
  orvel_core::Result<void, Fault> return_snoozed(const orvel_api::mail::Snooze& snooze, bool due);

  // ---- quiet.cpp: follow-ups and quieting ----
  Outcome follow_up(const orvel_api::followup::FollowTarget& target, std::int64_t until_ms);
  Outcome unfollow(const orvel_api::followup::FollowTarget& target);
  Outcome follow_ups(const std::optional<std::string>& account);
  Outcome mute(const orvel_api::list::Key& key, bool on);
  Outcome block(const std::string& address, const std::string& name, bool on,
                const std::optional<orvel_api::list::Key>& from);
  Outcome quiet_list();

  // ---- autopilot.cpp: the rules page, what a rule matches in the inbox (and
  // how many were looked at), one rule applied to one mail (`firing` set by
  // its first run), one undo step of a run ----
  Outcome autopilot();
  orvel_core::Result<std::pair<std::vector<orvel_store::autopilot::RuleMail>, std::uint64_t>, Fault> rule_matches(
      const orvel_api::rules::Rule& rule);
  orvel_core::Result<void, Fault> act_rule(const orvel_api::rules::Rule& rule,
                                           const orvel_store::autopilot::RuleMail& mail,
                                           const std::vector<std::string>& targets,
                                           const orvel_store::projection::Catalog& catalog, std::string_view why,
                                           std::optional<std::int64_t>& firing);
  // Starts making on Gmail the labels the rule's label actions name and
  // the account lacks.
  orvel_core::Result<void, Fault> make_rule_labels(const orvel_api::rules::Rule& rule);
  orvel_core::Result<void, Fault> undo_rule_step(const orvel_store::autopilot::RunRow& run,
                                                 const orvel_store::autopilot::RunOp& op);
  // rule_read_commands.cpp: a rule sentence read at once, or by the agent
  // server when words stay unread; the job's reading answers `request`.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> read_rule_sentence(std::uint64_t request,
                                                                                        std::string_view sentence);

  // ---- screener.cpp: the person's choice about a sender, applied to the mail
  // the screener holds from it; the screener switch; held mail back to the inbox ----
  Outcome sender_choice(const std::string& account, const std::string& sender,
                        std::optional<orvel_api::answer::SenderChoiceKind> choice);
  orvel_core::Result<void, Fault> screener_decided(const std::string& account, const std::string& sender,
                                                   std::optional<orvel_api::answer::SenderChoiceKind> choice);
  Outcome screener_set(bool on);
  orvel_core::Result<void, Fault> screen_return(
      const std::vector<std::tuple<std::string, std::string, std::string>>& held);

  // ---- followup.cpp, quiet.cpp: the timed triage turns of the later tick ----
  // Brings the due follow-ups nobody answered back to the inbox; how many.
  orvel_core::Result<std::uint64_t, Fault> followup_tick(std::int64_t now_ms);
  // Archives new mail of muted conversations and trashes new mail of
  // blocked senders; how many conversations it acted on.
  orvel_core::Result<std::uint64_t, Fault> quiet_tick(std::int64_t now_ms);

  Owner& owner_;
  Needs& needs_;

  Triage triage;
};

}  // namespace orvel_engine::worker
