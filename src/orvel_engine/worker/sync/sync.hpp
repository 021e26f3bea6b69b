#pragma once

// The owner's sync role: each account's watch, its sync runs and head checks
// (runs.hpp), the pages they hand back, the hand-over of queued writes and
// their batches, the IMAP IDLE tasks and freshening on demand, the sync and
// attention commands, and the end of a server search. It sees the rest of
// the owner through Owner and what it asks of other features through Needs.
// Owner thread only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/accounts.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/role_needs.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_source/changes.hpp"

namespace orvel_engine::read {
struct Meta;
}

namespace orvel_engine::worker {

class Owner;
class Accounts;
class Drafts;
class Views;
namespace morvane {
class Open;
}

class Sync {
 public:
  // What the sync role asks of the owner's other features.
  class Needs : public RoleNeeds {
   public:
    virtual Accounts& accounts() = 0;
    // The account's messages on their way go out before it pulls; a passed
    // account's server drafts are cleaned.
    virtual Drafts& drafts() = 0;
    virtual Views& views() = 0;
    // Whether this computer talks to the account's provider itself; what a
    // sync request does for an account another one fetches; the account's
    // own look reached the provider's head.
    virtual bool fetches(const std::string& account) const = 0;
    virtual orvel_core::Result<void, Fault> follow(const std::string& account,
                                                   std::optional<std::uint64_t> asked) = 0;
    virtual void read_to_its_end(const std::string& account) = 0;
    // A pass starts: the write jobs of followers gone quiet go back to them.
    virtual void return_stale_now() = 0;
    // A head check of the account succeeded: what waited for its network
    // to come back is made due.
    virtual void reachable(const std::string& account) = 0;
    // A caught-up pass: the account's attachment scan starts when it is due.
    virtual void scan_after_pass(const std::string& account) = 0;
    // The account's reads ahead and previews stop; its message repair goes on.
    virtual void cancel_spec(const std::string& account) = 0;
    virtual void cancel_snippet(const std::string& account) = 0;
    virtual orvel_core::Result<void, Fault> repair(const std::string& account) = 0;
    // What news sets going: warming, images, the open conversation, new
    // arrivals, the rules, the screener and the agent server's turn.
    virtual void pause_warm(const std::string& account) = 0;
    virtual orvel_core::Result<void, Fault> warm(const std::string& account) = 0;
    virtual void prefetch_images(bool force) = 0;
    virtual orvel_core::Result<void, Fault> advance_open(const orvel_api::list::Key& key) = 0;
    virtual orvel_core::Result<void, Fault> prepare_arrivals() = 0;
    virtual void autopilot_turn() = 0;
    virtual void screen_turn() = 0;
    virtual boost::asio::awaitable<void> open_turn(std::optional<std::chrono::milliseconds> grace,
                                                   bool after_head) = 0;
    virtual std::optional<std::chrono::milliseconds> grace_for(const std::string& account) const = 0;
    // The agent server's link: mail dated after its connect is new mail.
    virtual morvane::Open& agent_link() = 0;
    // The attention commands' other steps: a waiting new-mail feed, a body
    // fetch, the reported network path.
    virtual bool notification_feed(std::uint64_t id, std::int64_t after, std::uint64_t limit,
                                   const orvel_api::list::ArrivalPage& page) = 0;
    virtual orvel_core::Result<void, Fault> queue_body(std::uint64_t reply, const orvel_api::list::Key& key,
                                                       const std::string& message, bool background) = 0;
    virtual orvel_core::Result<void, Fault> set_network(orvel_api::accounts::NetworkPath path) = 0;
    // What a run's and a write's tasks are handed: the channel their pages
    // come back on and the shared read state.
    virtual orvel_core::task::Sender<Push>& push_sender() = 0;
    virtual const std::shared_ptr<read::Meta>& shared_read() = 0;

   protected:
    ~Needs() = default;
  };

  // `interval` is the head check interval.
  Sync(Owner& owner, Needs& needs, std::chrono::nanoseconds interval)
      : owner_(owner), needs_(needs), runs_(interval) {}
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // The watches, runs and head checks; other features read and write them.
  SyncRuns& runs() { return runs_; }
  const SyncRuns& runs() const { return runs_; }
  // Ends the account's IMAP IDLE task, or every one.
  void stop_idle(const std::string& account);
  void stop_all_idle();
  // The abort handles of the accounts' IMAP IDLE tasks; tests look into them.
  std::map<std::string, orvel_core::task::AbortHandle, std::less<>>& idle_tasks() { return idle_tasks_; }

  // ---- pages.cpp, start.cpp, end.cpp, runs.cpp, heads.cpp, gmail_heads.cpp, settle.cpp: runs and head checks ----
  // One pulled page of a sync run taken into the store and announced.
  boost::asio::awaitable<orvel_core::Result<void, Fault>> take_page(Push::Page& page);
  // The account's next piece of server work, started in the background;
  // `asked` waits for the run, which pulls at most `max_pages` pages.
  orvel_core::Result<void, Fault> start_sync(const std::string& account,
                                             std::optional<std::uint64_t> asked = std::nullopt,
                                             std::optional<std::uint64_t> max_pages = std::nullopt);
  // A pass's end: caught up, or the fault it (or its start) ended with.
  void sync_end(const std::string& account, const orvel_core::Result<bool, Fault>& outcome);
  void sync_end(const std::string& account, Fault fault);
  // Where the account's mail is reached, captured for a run.
  orvel_core::Result<Remote, Fault> remote(const std::string& account);
  // The newest changes of the account looked at; `asked` is answered when
  // the check (or the run it starts) ends.
  orvel_core::Result<void, Fault> check_head(const std::string& account,
                                             std::optional<std::uint64_t> asked = std::nullopt);
  // A head result's time noted; after a pause of two minutes or more an
  // account whose inventory is pending walks its front again.
  orvel_core::Result<void, Fault> looked(const std::string& account);
  // Awaited by the finished-job router to its end before the next job.
  boost::asio::awaitable<void> finish_head(Done::Head& done);
  // The end of a running check, whose waiters are answered Stale.
  void drop_head(const std::string& account);
  // Makes the account's queued writes and released sends go out.
  orvel_core::Result<void, Fault> schedule_mail(const std::string& account);
  // Compares the provider counts whose stream ended a pass with the local ones.
  orvel_core::Result<void, Fault> settle_provider_counts(const std::string& account);

  // ---- mail/write.cpp, jobs/*_batch_owner.cpp: the writes that hold an account's run ----
  // Starts the write task of one queued job; it holds the account's run
  // with the run's parameters until finish_mail.
  orvel_core::Result<void, Fault> start_write(orvel_api::mail::Job job, std::optional<std::uint64_t> asked,
                                              std::optional<std::uint64_t> max_pages);
  // Applies a finished write task.
  void finish_mail(Done::MailWrite& done);
  // Starts an IMAP account's write batch when four or more like jobs wait;
  // whether one was started.
  orvel_core::Result<bool, Fault> start_imap_batch(const std::string& account, std::optional<std::uint64_t> asked,
                                                   std::optional<std::uint64_t> max_pages);
  // Applies a finished IMAP write batch.
  void finish_imap_batch(Done::ImapBatch& done);
  // Settles the moves a recovery batch looked for: found moved (applied),
  // not to be told (conflict), not moved (written again like any other, or
  // canceled when an undo waits for them).
  void finish_imap_recovery(Done::ImapRecovery& done);
  // Applies a finished Gmail write batch.
  void finish_batch(Done::GmailBatch& done);

  // ---- commands.cpp: the sync and attention commands ----
  // The arm of a Sync, SyncPages, CheckNow, CheckNew, NewMail, SetForeground,
  // NetworkChanged, SearchServer or Hydrate command: an answer now, or none
  // when the step it started answers request `id` later.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> attention(
      std::uint64_t id, orvel_api::command::Command& command);
  // What a NewMail command answers once its page is read: the page now, or
  // none when a waiting feed answers `id` as the held arrivals are released.
  std::optional<orvel_api::answer::Answer> new_mail_answer(std::uint64_t id, std::int64_t after, std::uint64_t limit,
                                                           bool for_notification, orvel_api::list::ArrivalPage page);
  // The id of the account a command names: a Google account, an IMAP
  // account, one copied from a peer, or a demonstration account by its id.
  orvel_core::Result<std::string, Fault> account_id(std::string_view account);
  // Whether the app window is in front; polls sooner while it is.
  void set_foreground(bool on);

  // ---- live.cpp: IMAP IDLE and freshening on demand ----
  // Starts the account's IDLE task where its server offers IDLE; success
  // also covers every case in which none is started.
  orvel_core::Result<void, Fault> start_idle(const std::string& account);
  // An IDLE task's end: news is looked at, a lost IDLE makes polling sooner.
  void finish_idle(Done::Idle& done);
  // Brings every account up to date at once; `why` names the occasion.
  void freshen(std::string_view why);

  // ---- search/server.cpp: searching the providers' servers ----
  // `id` is answered ServerSearch when the search ends.
  orvel_core::Result<void, Fault> search_server(std::uint64_t id, const std::string& text, const std::string& scope,
                                                std::uint64_t limit);
  void finish_server_search(Done::ServerSearch& done);
  // The clock a server search measures its time limits by (tests move it on).
  using SearchClock = std::function<std::chrono::steady_clock::time_point()>;
  void set_search_clock(SearchClock clock) { search_clock_ = std::move(clock); }

 private:
  // The head task of an IMAP account's inbox (heads.cpp).
  orvel_core::Result<void, Fault> look_inbox(const std::string& account, std::optional<std::uint64_t> asked);
  // The head task of a Gmail account's history (gmail_heads.cpp); it peeks
  // while a sync run owns the history position.
  orvel_core::Result<void, Fault> look_history(const std::string& account, std::optional<std::uint64_t> asked);
  // The Gmail side of a head result: its page taken into the account's
  // history streams, what new mail sets going, and the check recorded. The
  // delta the check's waiters are answered with, or the fault that ends it;
  // `page` is rewritten where the check must not move the stored position.
  boost::asio::awaitable<orvel_core::Result<orvel_api::answer::Delta, Fault>> take_gmail_head(
      const std::string& account, orvel_source::ChangePage& page, bool peek);
  // Whether the account's Gmail visible front still has work.
  orvel_core::Result<bool, Fault> fronting(const std::string& account);
  // Starts a Gmail account's write batch when four or more like jobs wait;
  // whether one was started.
  orvel_core::Result<bool, Fault> start_batch(const std::string& account, std::optional<std::uint64_t> asked,
                                              std::optional<std::uint64_t> max_pages);
  // Lets write task `run` hold the account's run with the run's parameters.
  void hold_for_write(const std::string& account, std::uint64_t run, orvel_core::task::AbortHandle handle,
                      std::optional<std::uint64_t> asked, std::optional<std::uint64_t> max_pages);
  // The end of a write task that held the account's run: the watch lets go
  // of it, and the run starts again with its parameters, or ends with `fault`.
  void end_write_hold(const std::string& account, std::optional<Fault> fault);
  // Checks the head of one account, or of every watched one not cooling
  // down, at the person's request.
  orvel_core::Result<void, Fault> check_now(const std::optional<std::string>& account);

  Owner& owner_;
  Needs& needs_;

  SyncRuns runs_;
  std::map<std::string, orvel_core::task::AbortHandle, std::less<>> idle_tasks_;
  // The inbox state each account's last IDLE task was given to compare.
  std::map<std::string, InboxHeld, std::less<>> idle_held_;
  SearchClock search_clock_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace orvel_engine::worker
