#pragma once

// The owner's body-reads role: the running reads of single messages' bodies
// and of whole Gmail conversations (bodies.hpp), what they bring back stored
// and their waiting requests answered, the eager reads of the conversation
// open in the reader, the messages a look-up found, the cancelling of an
// account's reads, and the Gmail attachment scan (jobs/attachment_scan.hpp).
// It sees the rest of the owner through Owner and what it asks of other
// features through Needs. Owner thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/worker/bodies/bodies.hpp"
#include "orvel_engine/worker/jobs/attachment_scan.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/role_needs.hpp"
#include "orvel_source/changes.hpp"

namespace orvel_engine::worker {

class Owner;
class Accounts;
class Views;
namespace image_prefetch {
class ImagePrefetch;
}

class BodyReader {
 public:
  // What the body-reads role asks of the owner's other features.
  class Needs : public RoleNeeds {
   public:
    virtual Accounts& accounts() = 0;
    // What the person sees: the reader's conversation, and what is shown of
    // an account whose reads all end.
    virtual Views& views() = 0;
    // Whether this computer talks to the account's provider itself, and
    // whether it holds a Google or IMAP record of it.
    virtual bool fetches(const std::string& account) const = 0;
    virtual bool has_sign_in(const std::string& account) = 0;
    // A read of `message` through the lead that fetches the account.
    virtual orvel_core::Result<void, Fault> read_through_lead(const std::string& lead,
                                                              const orvel_api::list::Key& key,
                                                              const std::string& message, const std::string& part,
                                                              std::uint64_t reply) = 0;
    // The account's message repair and head check, which end with its reads.
    virtual void cancel_repair(const std::string& account) = 0;
    virtual void drop_head(const std::string& account) = 0;
    // What a read's end sets going: warming (paused while the account
    // cannot be reached), the new-mail notice that waited for the body, and
    // the image prefetcher.
    virtual void pause_warm(const std::string& account) = 0;
    virtual orvel_core::Result<void, Fault> warm(const std::string& account) = 0;
    virtual void arrival_body_stored(std::uint64_t arrival, const orvel_api::list::Key& key,
                                     const std::string& message) = 0;
    virtual image_prefetch::ImagePrefetch& prefetcher() = 0;
    // New mail's text is in the store: the agent server's next
    // classification turn comes at once.
    virtual void classify_soon() = 0;
    virtual void prefetch_images(bool force) = 0;

   protected:
    ~Needs() = default;
  };

  BodyReader(Owner& owner, Needs& needs) : owner_(owner), needs_(needs) {}
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // The running reads, the thread reads and their waits, the warm tasks and
  // the warm failures; warming reads and writes them, tests look into them.
  BodyFetches& fetches() { return body_fetches; }
  const BodyFetches& fetches() const { return body_fetches; }
  // The running attachment scans; tests stand in for their Gmail calls.
  AttachmentScans& scans() { return attachment_scans; }

  // ---- queue.cpp: queueing reads ----
  // The missing parts of `message` fetched, alone or with its whole Gmail
  // conversation, within `cap` bytes; `reply` (0: none) is answered Hydrated
  // at once or when the fetch ends.
  orvel_core::Result<void, Fault> queue_body(std::uint64_t reply, const orvel_api::list::Key& key,
                                             const std::string& message, bool background,
                                             std::uint64_t cap = kBodyCap);
  // Fetches what the profile lacks of `message` of conversation `key`, or
  // joins the fetch already running for it; `reply` (0: none) is answered
  // when it ends, or at once when nothing is missing. `cap` bounds the bytes.
  orvel_core::Result<void, Fault> queue_single_body(std::uint64_t reply, const orvel_api::list::Key& key,
                                                    const std::string& message, bool background, std::uint64_t cap,
                                                    std::optional<std::uint64_t> arrival);
  // The open conversation's missing bodies fetched one after the other.
  orvel_core::Result<void, Fault> advance_open(const orvel_api::list::Key& key);

  // ---- finish.cpp, thread.cpp, jobs/results.cpp: what the reads bring back ----
  // A finished fetch: stored, its content state settled, its requests answered.
  void finish_bodies(Done::Bodies& done);
  // Stores what a fetch brought back.
  orvel_core::Result<void, Fault> apply_bodies(const orvel_api::list::Key& key, const std::string& message,
                                               Bodies bodies, bool background, const std::string& part);
  // A whole conversation's read ended: stored, its waiting requests settled.
  void finish_thread_body(Done::ThreadBodies& done);
  // Messages a look-up found, taken in: answered with how many came whole.
  Outcome apply_looked_up(const std::string& account, std::vector<orvel_source::Change> changes);

  // ---- cancel.cpp: cancelling an account's reads ----
  // Stops the account's warm task and its speculative body reads.
  void cancel_spec(const std::string& account);
  // Stops every read of the account, answering its waiting requests Stale,
  // and forgets what was shown of it.
  void cancel_account_reads(const std::string& account);

  // ---- jobs/attachment_scan.cpp: the Gmail attachment scan ----
  // Starts the account's scan while the store says it is due and none runs.
  orvel_core::Result<void, Fault> start_attachment_scan(const std::string& account, std::shared_ptr<ScanGmail> gmail);
  // After a caught-up pass: starts the account's scan when the store says it
  // is due and the account is a Gmail one. Problems start nothing, silently.
  void scan_after_pass(const std::string& account);
  // A scan's end: its list stored and the account announced; a failure is
  // dropped.
  void finish_attachment_scan(Done::AttachmentScan& done);

 private:
  Owner& owner_;
  Needs& needs_;

  BodyFetches body_fetches;
  AttachmentScans attachment_scans;
};

}  // namespace orvel_engine::worker
