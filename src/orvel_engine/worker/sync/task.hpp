#pragma once

// The task of one sync run: what the owner moves into it, the pacing wrapper
// that keeps to the account's cooldown, and the pass that pulls every
// collection page by page, each page taken in by the owner before the next
// is pulled. Runs on the engine's task runtime; it never touches the worker
// or the writable store and reaches the owner only through pushes and its
// finished value.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_source/download.hpp"

namespace orvel_engine::worker {

struct RunInputs {
  std::optional<std::uint64_t> asked;      // a command waits for this run
  std::optional<std::uint64_t> max_pages;  // the run's page budget
  std::filesystem::path profile;
  std::string account;
  Remote remote;
  std::shared_ptr<orvel_core::task::Guarded<pacing::Cooldown>> cooldown;
  std::shared_ptr<orvel_source::download::Progress> progress;
  std::shared_ptr<pacing::Backfill> backfill;
  orvel_core::task::Sender<Push> push;
  std::shared_ptr<read::Meta> read;  // the network path
  std::shared_ptr<HeldBack> held_back;
  std::shared_ptr<SourceOpener> opener;
  std::uint64_t run = 0;
  std::uint64_t generation = 0;  // of the account's watch, carried by every push
  std::uint64_t pages = 0;       // counted pages so far
  bool is_gmail_api = false;
  bool front_flag = false;
  bool roomy = false;
  bool gmail_imap = false;
  // An IMAP account with write-back: the names of its writable folders as
  // stored, whether they are checked against the server's folders, and
  // whether they are listed again whatever the folders are.
  std::set<std::string, std::less<>> folder_names;
  bool check_folders = false;
  bool refresh_folders = false;
};

// The whole run: cooldown, pass, and the finished value.
boost::asio::awaitable<Done> sync_run(RunInputs in);

// One pass: caught up when every collection was pulled to its end and none
// was held back.
boost::asio::awaitable<orvel_core::Result<bool, Fault>> sync_pass(RunInputs& in);

// Hands a page of one of the Gmail walks to the owner, not counted toward
// the run's page budget, and waits for the owner to take it in; Closed when
// the owner has gone or dropped the acknowledgement unanswered.
boost::asio::awaitable<orvel_core::Result<void, Fault>> send_page(orvel_core::task::Sender<Push>& push,
                                                                  orvel_source::ChangePage page, std::string account,
                                                                  std::string stream, std::uint64_t generation);

// Whether a run lists an account's writable folders again whatever its
// folders are: a command waits for it, they were never checked, or their
// last check is six hours old.
bool folders_due(bool asked, std::optional<std::chrono::steady_clock::time_point> checked,
                 std::chrono::steady_clock::time_point now);

// Whether the writable folders no longer match the discovered folders: a
// discovered folder that is not among them, or one of them that is no
// longer discovered. The \All folder is left out, as its messages are the others'.
bool collections_changed(const std::vector<orvel_source::Collection>& collections,
                         const std::set<std::string, std::less<>>& names);

// The page size and pacing of the next pull of a collection.
struct PullChoice {
  bool hold_back = false;  // leave the collection for a free network
  bool backfill = false;
  bool hurried = false;  // a normal pull on the background lane instead of the run's own
  std::uint64_t limit = 32;
};
struct PullState {
  bool fresh = false;
  bool first = true;
  bool recent = false;
  bool has_checkpoint = false;
  bool has_continuation = false;
  bool limited = false;  // a metered or constrained network
  bool budget = false;   // the run has a page budget
  bool throttled = false;
  bool gmail = false;       // a Gmail API account
  bool hurry = false;       // the account's newest mail is still thin or its label changes wait
  bool inbox_full = false;  // a Gmail API account's inboxes list shows 20 or more conversations
};
PullChoice choose_pull(const PullState& s);

}  // namespace orvel_engine::worker
