#pragma once

// The owner's viewing role: what the clients show (views.hpp: the scope of
// each account's list, the rows on screen, the open conversation), the
// visibility commands, body warming and each account's warm status, the
// previews of IMAP messages (upkeep/snippets.hpp), the Gmail conversation
// opened in the reader, the bodies new-mail arrivals wait for, and the image
// prefetcher (image_prefetch.hpp). It sees the rest of the owner through
// Owner and what it asks of other features through Needs. Owner thread only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel_api/accounts.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/role_needs.hpp"
#include "orvel_engine/worker/upkeep/arrivals.hpp"
#include "orvel_engine/worker/upkeep/snippets.hpp"
#include "orvel_engine/worker/views/image_prefetch.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/facts/images.hpp"
#include "orvel_store/intake/snippets.hpp"

namespace orvel_engine::worker {

class Owner;
class Accounts;
class Drafts;
class BodyReader;

class Viewer {
 public:
  // What the viewing role asks of the owner's other features.
  class Needs : public RoleNeeds {
   public:
    virtual Accounts& accounts() = 0;
    // The parts of outgoing files fetched again at start.
    virtual Drafts& drafts() = 0;
    // The body reads that warming, the reader and the arrivals start and stop.
    virtual BodyReader& bodies() = 0;
    // Whether this computer talks to the account's provider itself.
    virtual bool fetches(const std::string& account) const = 0;
    // An account that cannot be reached stops its message repair too.
    virtual void cancel_repair(const std::string& account) = 0;
    // Releases mail held back for the agent server's verdicts.
    virtual orvel_core::Result<void, Fault> open_apply() = 0;
    // New mail's text is in the store: the agent server's next
    // classification turn comes at once.
    virtual void classify_soon() = 0;
    // The arrival gates the new-mail bodies and their images open, and
    // their release.
    virtual arrival::Arrivals& arrivals() = 0;
    virtual void release_arrivals() = 0;
    virtual void stop_waiting_for_images() = 0;
    // A fresh number for a background task whose late result must be told apart.
    virtual std::uint64_t next_task() = 0;
    // The channel the image downloads tell the owner of each image stored.
    virtual orvel_core::task::Sender<Push>& push_sender() = 0;

   protected:
    ~Needs() = default;
  };

  Viewer(Owner& owner, Needs& needs) : owner_(owner), needs_(needs) {}
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // What is shown, and the image prefetcher; other features read and write
  // them, tests look into them.
  Views& views() { return views_; }
  const Views& views() const { return views_; }
  image_prefetch::ImagePrefetch& prefetcher() { return prefetcher_; }

  // ---- visibility.cpp: what is visible ----
  // The arm of the visibility commands.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> visibility(
      orvel_api::command::Command& command);
  Outcome visible_scope(const std::string& account, std::string scope);

  // ---- open.cpp: the conversation open in the reader ----
  // Opens a Gmail conversation: its failed bodies are tried again, its
  // speculative reads promoted, its warm bodies pinned and its missing
  // bodies read one after the other.
  orvel_core::Result<void, Fault> open_google(const orvel_api::list::Key& key);
  // Takes the eagerly read conversation out and stops its eager reads.
  orvel_core::Result<void, Fault> close_eager();

  // ---- warm.cpp: body warming ----
  // One warming step of the account: at most one speculative body read
  // started, and its warm status kept. Cheap when there is nothing to do.
  orvel_core::Result<void, Fault> warm(const std::string& account);
  orvel_api::accounts::PrefetchStatus warm_status(const std::string& account) const;
  // Records the account's warm status, announcing it when it changed.
  orvel_core::Result<void, Fault> warm_state(const std::string& account,
                                             const orvel_api::accounts::PrefetchStatus& status);
  // The account cannot be reached: its speculative reads stop until its
  // warming is resumed.
  void pause_warm(const std::string& account);
  // Each account's warm status as the store holds it, at start.
  orvel_core::Result<void, Fault> restore_warm();
  // views.cpp: the parts of outgoing files fetched again at start.
  void resume_fetches();

  // ---- upkeep/snippets.cpp: previews of IMAP messages ----
  // The newest message of each conversation on screen, then (unless the
  // network is costly) of the newest conversations of the scope in view.
  orvel_core::Result<std::vector<orvel_store::SnippetTarget>, Fault> snippet_targets(
      const std::string& account, orvel_api::accounts::NetworkPath path);
  // What the account's previews need and which ones to read.
  orvel_core::Result<SnippetPlan, Fault> snippet_plan(const std::string& account,
                                                      orvel_api::accounts::NetworkPath path);
  // A snippet task's previews stored and announced, then warming goes on.
  void finish_snippet(Done::Snippets& done);
  // Stops the account's snippet task; its result is dropped.
  void cancel_snippet(const std::string& account);

  // ---- arrival_reads.cpp: the bodies new-mail arrivals wait for ----
  // Queues the bodies of the gated arrivals, a few at a time.
  void start_arrival_bodies();
  // The body a new-mail arrival waited for is stored: its notice may go.
  void arrival_body_stored(std::uint64_t arrival, const orvel_api::list::Key& key, const std::string& message);
  // A prefetched image is stored: notices waiting for it may go.
  void image_stored(const std::string& what);

  // ---- images.cpp: remote images ----
  // One prefetch pass over recent inbox mail; `force` lifts only the 250 ms
  // throttle.
  void prefetch_images(bool force);
  // The "image-auto" setting changed.
  void set_auto_images(bool on);
  // Starts the downloads of the candidates' remote images. A forced call
  // (arrival handling) looks at every candidate, even one looked at before
  // or of a paused account, and answers the addresses the caller may wait
  // for: the allowed images not yet cached, downloaded now or not. An
  // unforced call answers none.
  std::set<std::string, std::less<>> schedule_images(
      const std::vector<orvel_store::images::PrefetchCandidate>& candidates, bool force);

 private:
  // visibility.cpp
  Outcome rows_in_view(const std::string& account, const std::vector<std::string>& conversations);
  Outcome close_reader_for(std::uint64_t open);
  // upkeep/snippets.cpp: the previews phase of an IMAP account's warming:
  // plans, starts the account's snippet task when it may run, and records
  // the status; true when warming of the account stops here for now.
  orvel_core::Result<bool, Fault> warm_imap(const std::string& account, orvel_api::accounts::NetworkPath path,
                                            bool metered);

  Owner& owner_;
  Needs& needs_;

  Views views_;
  image_prefetch::ImagePrefetch prefetcher_;
};

}  // namespace orvel_engine::worker
