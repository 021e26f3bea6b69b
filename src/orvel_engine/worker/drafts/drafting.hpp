#pragma once

// Drafts and sending: the provider copies of drafts waiting to be saved or
// cleaned up, the submissions handed to delivery and their progress. The
// drafts role (drafts.hpp) holds it privately; its handlers (where a draft's
// provider copy stands, why an outgoing message waits, the draft ticks,
// withdrawing sends) are in this folder. Owner thread only, except the
// progress table and a send-off's phase, which a delivery writes from its
// own task.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/worker/drafts/outfiles.hpp"
#include "orvel_engine/worker/drafts/relay.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_source/records.hpp"

namespace orvel_engine::worker {

namespace submission {
// A submission handed to delivery. The phase moves by compare-and-swap from
// 0: to 1 by the delivery just before it hands the message over, to 2 by a
// withdrawal; exactly one of them wins.
struct Sendoff {
  std::shared_ptr<std::atomic<std::uint8_t>> phase = std::make_shared<std::atomic<std::uint8_t>>(0);
};

// A delivery to start: the request it answers when it ends (and a second
// requester), whether a person asked for it, and whether it retries an
// unconfirmed send.
struct DeliveryStart {
  std::int64_t id = 0;
  std::optional<std::uint64_t> request;
  std::optional<std::uint64_t> second;
  bool on_request = false;
  bool retry = false;
};
using Deliver = std::function<orvel_core::Result<void, orvel_api::fault::Fault>(const DeliveryStart&)>;

// An account's running delivery job: the generation it started under, the
// request that waits for it and the number a sync turn passes along, and
// its task.
struct DeliveryJob {
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> request;
  std::optional<std::uint64_t> second;
  std::optional<orvel_core::task::AbortHandle> task;
};
}  // namespace submission

// Where the provider copy of an account's drafts is written from.
struct DraftPlace {
  struct Local {};     // not from this computer
  struct Off {         // not at all, for `reason`
    std::string reason;
  };
  struct Provider {};  // at the provider, by this computer
  std::variant<Local, Off, Provider> v;
};

namespace draft_sync {
// Drafts whose server copy is to be saved, the saves running, and the drafts
// being flushed at the person's request (saved even without background work).
struct DraftSync {
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> due;
  std::set<std::string, std::less<>> saving;
  std::set<std::string, std::less<>> flushing;
};

// How one save of a draft's server copy ended.
struct Saved {
  struct Copy {  // the provider holds the draft as `copy`
    orvel_source::DraftCopy copy;
  };
  struct Conflict {  // the provider's copy was changed elsewhere
    std::optional<std::string> other;
    std::int64_t remote_ms = 0;
  };
  struct Deleted {};        // deleted elsewhere, not sent
  struct SentElsewhere {};  // sent from elsewhere
  std::variant<Copy, Conflict, Deleted, SentElsewhere> v;
};
}  // namespace draft_sync

// What an attachment is copied from: a local file's path, bytes, or the
// file once opened (closed with its last holder).
using AttachSource = std::variant<std::string, std::vector<std::uint8_t>, std::shared_ptr<const int>>;

namespace draft_waits {
// A BeginDraft whose parent's compose headers are being fetched.
struct HeaderWait {
  orvel_mail::Mode mode = orvel_mail::Mode::New;
  std::optional<std::string> from;
};
// A running attachment save: its job and the partial file it writes.
struct AttachmentSave {
  orvel_core::task::AbortHandle abort;
  std::filesystem::path partial;
};
}  // namespace draft_waits

class Drafting {
 public:
  // Requests waiting on their job, by request id.
  std::map<std::uint64_t, draft_waits::HeaderWait> header_waits;
  std::map<std::uint64_t, draft_waits::AttachmentSave> saves;
  // Copy jobs running or finished whose blob is not on its draft yet: a
  // collection meanwhile would take that blob for unused, so it waits
  // (collect_due) until the last of them is applied.
  std::size_t blob_copies = 0;
  bool collect_due = false;

  // A draft answered to a command schedules its save; the owner loop hurries
  // them at the end.
  draft_sync::DraftSync draft_sync;

  // Accounts whose provider drafts are being cleaned.
  bool cleaning(const std::string& account) const { return draft_cleaning_.contains(account); }
  void set_cleaning(const std::string& account, bool on) {
    if (on) {
      draft_cleaning_.insert(account);
    } else {
      draft_cleaning_.erase(account);
    }
  }

  // The submissions handed to delivery, by submission id.
  const std::map<std::int64_t, std::pair<std::string, submission::Sendoff>>& sendoffs() const { return sendoffs_; }
  void hand_over(std::int64_t id, std::string account, submission::Sendoff sendoff) {
    sendoffs_.insert_or_assign(id, std::pair(std::move(account), std::move(sendoff)));
  }
  // Takes one submission off the table; none when it was not on it.
  std::optional<submission::Sendoff> take_sendoff(std::int64_t id) {
    auto it = sendoffs_.find(id);
    if (it == sendoffs_.end()) return std::nullopt;
    auto out = std::move(it->second.second);
    sendoffs_.erase(it);
    return out;
  }
  // Takes the account's submissions (all when none is given) off the table.
  std::vector<std::pair<std::int64_t, submission::Sendoff>> take_sendoffs(const std::optional<std::string>& account) {
    std::vector<std::pair<std::int64_t, submission::Sendoff>> out;
    for (auto it = sendoffs_.begin(); it != sendoffs_.end();) {
      if (account && it->second.first != *account) {
        ++it;
        continue;
      }
      out.emplace_back(it->first, std::move(it->second.second));
      it = sendoffs_.erase(it);
    }
    return out;
  }

  // What starts a delivery's task in place of the engine's own (tests
  // plug in a double); none: the engine delivers itself.
  submission::Deliver deliver;

  // The running delivery job of each account, and the counter of the
  // delivery generations.
  std::map<std::string, submission::DeliveryJob, std::less<>> delivery_jobs;
  std::uint64_t delivery_generation = 0;
  // The waits between the looks for a sent copy whose filing is still to be
  // learned; none: the delivery's own. Tests shorten them.
  std::optional<std::vector<std::chrono::milliseconds>> filing_waits;

  // The held sends being relayed to the computer that leads their account,
  // by submission id.
  std::map<std::int64_t, relay::Relay> relays;

  // The running deliveries' progress, written from their own tasks.
  const std::shared_ptr<outfiles::SendingTable>& sending() const { return sending_; }

 private:
  std::set<std::string, std::less<>> draft_cleaning_;
  std::map<std::int64_t, std::pair<std::string, submission::Sendoff>> sendoffs_;
  std::shared_ptr<outfiles::SendingTable> sending_ = std::make_shared<outfiles::SendingTable>();
};

}  // namespace orvel_engine::worker
