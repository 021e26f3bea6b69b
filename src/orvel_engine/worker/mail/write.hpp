#pragma once

// The write of one queued mail change: what the write task reads back of a
// message on the provider, the provider operation built from a job's
// patches, the task's body, and how the owner settles a finished write. The
// body runs on the task runtime with values only; its one contact with the
// owner is the claim of the job before anything is written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mail/settlement.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_source/source.hpp"
#include "orvel_source/writes.hpp"

namespace orvel_engine::worker::mail {

// A job's patches: (field, before, desired), field "unread", "starred" or
// "box:" followed by a collection id.
using Patches = std::vector<std::tuple<std::string, bool, bool>>;

// What the provider shows of a message it still has.
struct Observed {
  bool unread = false;
  bool starred = false;
  std::vector<std::string> boxes;  // the collections that hold it
  bool operator==(const Observed&) const = default;
};

// Reads message `entry` back from the provider: none when the provider no
// longer has it; Protocol for an answer that is not one place change of
// this very entry.
boost::asio::awaitable<orvel_core::Result<std::optional<Observed>, orvel_source::SourceError>> inspect(
    orvel_source::Source& source, const std::string& entry);

// The value of one patch field in `state`; a field of another kind is false.
bool observed(const Observed& state, std::string_view field);

// The provider operation that writes `patches` for `job`; Invalid for a verb
// this path cannot write or patches that do not make its action.
orvel_core::Result<orvel_source::BoundOperation, Fault> bound(const orvel_api::mail::Job& job,
                                                               const Patches& patches);

// Writes `job` to the account's provider and reads the result back. `run` is
// the task's number, which the owner checks before it lets the job be
// claimed over `push`.
boost::asio::awaitable<orvel_core::Result<Settlement, Fault>> perform(const Remote& remote,
                                                                      const std::filesystem::path& profile,
                                                                      SourceOpener& opener,
                                                                      const orvel_api::mail::Job& job,
                                                                      std::uint64_t run,
                                                                      orvel_core::task::Sender<Push>& push);

// What a finished write leaves the job in: its final state, the message's
// new entry id and the reason shown for a refusal.
struct Verdict {
  std::string state;
  std::optional<std::string> new_entry;
  std::optional<std::string> reason;
  bool operator==(const Verdict&) const = default;
};

// The verdict of a finished write; none when its fault only interrupts the
// account's writes, which are tried again later.
std::optional<Verdict> verdict(const orvel_api::mail::Job& job,
                               const orvel_core::Result<Settlement, Fault>& outcome);

// The task of one write: `perform` on a request lane of its own that is no
// background lane, its outcome handed back with the job and the task number.
struct WriteTask {
  Remote remote;
  std::filesystem::path profile;
  std::shared_ptr<SourceOpener> opener;
  orvel_api::mail::Job job;
  std::uint64_t run = 0;
  orvel_core::task::Sender<Push> push;
};
boost::asio::awaitable<Done> write_task(WriteTask task);

}  // namespace orvel_engine::worker::mail
