#pragma once

// Fetching the bodies of one message: the owner's bookkeeping of running
// fetches (one per message; later requests join it), the content state the
// reader shows meanwhile, and the job that reads the missing parts from the
// account's source. The owner's side (queueing, routing the result) is the
// body-reads role (body_reader.hpp: queue.cpp, finish.cpp); the job is
// job.cpp. Owner thread, except the job.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/worker/bodies/outcome.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_source/source.hpp"
#include "orvel_store/reading/body_reads.hpp"
#include "orvel_store/store.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker {

struct Done;

// Byte caps: what a person's request may fetch of one message, and what one
// part may take of it.
inline constexpr std::uint64_t kBodyCap = 16777216;
inline constexpr std::uint64_t kPartCap = 8388608;

// The sink one part is read into: at most 8 MiB; a write past that adds
// nothing and fails with Limit.
using PartBytes = orvel_source::PartBuffer;

// (conversation, message id): what a fetch and a content state are kept by.
using MessageKey = std::pair<orvel_api::list::Key, std::string>;

// Whether each message's bodies are loading or failed to load. The reader's
// query threads consult it; each lock is held for one insert or removal.
using ContentStates =
    orvel_core::task::Guarded<std::map<MessageKey, orvel_api::reader::ContentState>,
                              std::shared_mutex>;

// One running fetch.
struct BodyWatch {
  std::optional<std::uint64_t> arrival;  // the new-mail arrival waiting for this body
  std::vector<std::uint64_t> replies;    // requests answered when it ends
  std::string part;                      // the first missing part when it was queued
  // The priority of the job's Gmail requests, shared with the job: a person
  // joining a background fetch raises it.
  source_gmail::http::Lane lane;
  orvel_core::task::AbortHandle task;
  std::uint64_t cap = 0;
  std::uint64_t seq = 0;    // the serial value the fetch took
  bool background = false;  // only background callers wait
};

// A part the HTML of a message may show inline: (part id, content id, size).
using InlineCandidate = orvel_store::InlineCandidate;

// Reads a whole Gmail conversation in one go, within `cap` bytes: over a
// Gmail remote's shared client, at the foreground priority, holding one of
// the account's body-read permits; any other remote cannot. Tests put a
// double here. Called on a job's thread.
class ThreadReader {
 public:
  virtual ~ThreadReader() = default;
  virtual boost::asio::awaitable<orvel_core::Result<ThreadMessages, orvel_source::SourceError>> read(
      const Remote& remote, const std::string& thread, std::uint64_t cap);
};

// Conversations with at least this many messages lacking parts are read as
// one Gmail thread rather than message by message.
inline constexpr std::int64_t kThreadRead = 3;

class BodyFetches {
 public:
  std::map<MessageKey, BodyWatch> watches;
  // Requests (id, message) waiting for a running thread read, by conversation;
  // a conversation is here exactly while its thread read runs.
  std::map<orvel_api::list::Key, std::vector<std::pair<std::uint64_t, std::string>>> thread_waits;
  // Conversations a thread read left short: read message by message from
  // then on, for as long as the engine runs.
  std::set<orvel_api::list::Key> one_by_one;
  std::shared_ptr<ThreadReader> threads = std::make_shared<ThreadReader>();
  // Per account, its running warm task (speculative reads and snippet
  // repair): the sequence number it took and its abort handle. A person's
  // read stops it, so as not to wait behind it.
  std::map<std::string, std::pair<std::uint64_t, orvel_core::task::AbortHandle>, std::less<>> warm_tasks;
  // Per account, messages whose background fetch failed; warming skips them.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> warm_failed;
};

// What a fetch job is given: values only.
struct BodyJob {
  std::optional<Remote> remote;           // none: the demonstration mailbox
  std::optional<orvel_store::Demo> demo;  // the demonstration row, without a remote
  std::filesystem::path profile;
  std::vector<std::string> parts;
  std::vector<InlineCandidate> inline_parts;
  std::optional<std::uint32_t> size;  // the stored size estimate (foreground only)
  bool background = false;
  bool legacy = false;  // the stored HTML is of the older form
  orvel_api::list::Key key;
  std::string message;
  std::uint64_t cap = 0;
  std::uint64_t seq = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<SourceOpener> opener;  // opens an IMAP account's source
  source_gmail::http::Lane lane;         // the priority of its Gmail requests
};

// A Gmail remote's read of the job's message: its parts, or Capped when a
// background read stopped at its byte cap (gmail_read.cpp).
boost::asio::awaitable<orvel_core::Result<Bodies, orvel_api::fault::Fault>> read_gmail(const BodyJob& job);

// The fetch: reads the parts from the account's source and ends with
// Done::Bodies, whose outcome is the parts or the fault that stopped it.
boost::asio::awaitable<Done> single_body_job(BodyJob job);

// The read of a whole conversation: ends with Done::ThreadBodies.
boost::asio::awaitable<Done> thread_body_job(std::shared_ptr<ThreadReader> reader, Remote remote,
                                             orvel_api::list::Key key, std::uint64_t generation);

// Reads `parts` of `message` from an opened source within `cap` bytes, then
// the inline candidates the HTML parts refer to by a content id only one
// candidate has. Nothing read is kept when a part fails.
boost::asio::awaitable<orvel_core::Result<Bodies, orvel_api::fault::Fault>> read_parts(
    orvel_source::Source& source, std::string message, std::vector<std::string> parts,
    std::vector<InlineCandidate> inline_parts, std::uint64_t cap);

}  // namespace orvel_engine::worker
