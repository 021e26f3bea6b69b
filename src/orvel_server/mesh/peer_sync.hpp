#pragma once

// The sync routes a follower calls on the lead of an account, and what they
// share: the readers of their queries and bodies, the checks of handed jobs
// and relayed sends, the admission of held requests (at most 32 per caller
// across the change, body and job routes) and the gate of relayed sends (2
// for the whole process). The handlers are declared in peer_routes.hpp with
// the other peer routes. Any thread.
//
//   GET  /mesh/v1/changes   peer_changes   the next replication page, held until news or the wait
//   GET  /mesh/v1/body      peer_body      the bytes of one part of one message
//   POST /mesh/v1/jobs      peer_jobs      queued mail writes handed to the lead
//   POST /mesh/v1/send      peer_send      a frozen send relayed to the lead

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/query.hpp"
#include "orvel_server/mesh/peer_routes.hpp"
#include "orvel_store/repl.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::routes {

inline constexpr std::size_t kHeldPerCaller = 32;
inline constexpr std::chrono::seconds kLongestWait{25};
inline constexpr std::chrono::seconds kPageGrace{20};      // beyond the wait, for the engine
inline constexpr std::chrono::seconds kBodyTime{75};       // for the engine to give a body
inline constexpr std::chrono::seconds kEngineTakes{20};    // for the engine to take jobs or a send
inline constexpr std::uint64_t kPageBytes = 4'194'304;     // asked of the engine per page
inline constexpr std::size_t kJobsBody = 1'048'576;
inline constexpr std::chrono::seconds kJobsBodyTime{10};
inline constexpr std::size_t kSendBody = 50'331'648;
inline constexpr std::chrono::seconds kSendBodyTime{120};
inline constexpr std::size_t kMostJobs = 256;
inline constexpr std::size_t kMostPatches = 64;
inline constexpr std::uint64_t kLargestTerm = 9'007'199'254'740'992;  // 2^53, exact in every JSON reader

// ---- Queries ----

// The arguments of a change request.
struct ChangesQuery {
  std::string account;
  std::uint64_t after = 0;
  std::uint64_t wait = 0;  // seconds, as asked; the route cuts it to 25
  std::optional<std::string> seed;
  bool operator==(const ChangesQuery&) const = default;
};

// The arguments of a body request.
struct BodyQuery {
  std::string account;
  std::string entry;
  std::string part;
  std::uint8_t opened = 0;  // 1 only for the value "1"
  bool operator==(const BodyQuery&) const = default;
};

// An unsigned 64-bit number in decimal, one leading '+' allowed; none for
// anything else, an empty text, a lone sign or an overflow.
std::optional<std::uint64_t> decimal(std::string_view text);

// 1 to 256 bytes, each from '!' to '~'.
bool seed_text(std::string_view seed);

// 1 to 64 bytes of ASCII letters, digits, '-', ':' and '_'.
bool account_text(std::string_view account);

// The change request's arguments, or the status refusing them: 400 when
// "account", "after" or "wait" is missing, a number is not one or "seed"
// breaks its rule; 404 when "account" is not of an account's form.
std::variant<ChangesQuery, unsigned> changes_query(const http::Query& query);

// The body request's arguments; none (400) when "account", "entry" or
// "part" is missing.
std::optional<BodyQuery> body_query(const http::Query& query);

// Whether the account is known, the entry belongs to it and the part is at
// most 1024 bytes without a control character; else the request is 404.
bool body_fits(const std::vector<std::string>& known, const BodyQuery& query);

// ---- Handed jobs ----

// The body of POST /mesh/v1/jobs.
struct Jobs {
  std::string account;
  std::vector<orvel_store::repl::HandedJob> jobs;

  static constexpr bool json_deny_unknown = true;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"account", {}, orvel_core::json::Presence::Required},
      {"jobs", {}, orvel_core::json::Presence::Required},
  };
  bool operator==(const Jobs&) const = default;
};
ORVEL_RECORD(Jobs, account, jobs)

// Its answer: the numbers of the jobs the lead took.
struct Accepted {
  std::vector<std::int64_t> accepted;

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"accepted", {}, orvel_core::json::Presence::Required},
  };
  bool operator==(const Accepted&) const = default;
};
ORVEL_RECORD(Accepted, accepted)

// A jobs body as the route reads it: one JSON object, nothing after it.
std::optional<Jobs> read_jobs(std::string_view body);

// Whether the lead may take the job for the account: positive numbers, the
// entry, thread, destination and box fields the account's, a known verb, at
// most 64 patches of known fields, and a term of at most 2^53.
bool job_fits(const std::vector<std::string>& known, std::string_view account,
              const orvel_store::repl::HandedJob& job);

// ---- Relayed sends ----

// A send body as the route reads it: one JSON object, nothing after it.
std::optional<orvel_store::repl::RelayedSend> read_send(std::string_view body);

// The send made ready for the engine when it keeps every rule (Message-ID,
// envelope, sender, name, the draft's account and attachments), its
// attachments without their blob file and source; none otherwise.
std::optional<orvel_store::repl::RelayedSend> send_fits(orvel_store::repl::RelayedSend send);

// ---- Admission of held requests ----

class Waiting;

// One admitted request; its caller's count goes down when it is released or
// dropped. Moved, never copied.
class Slot {
 public:
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  ~Slot();
  void release();

 private:
  friend class Waiting;
  Slot(Waiting* table, std::string key) : table_(table), key_(std::move(key)) {}
  Waiting* table_ = nullptr;
  std::string key_;
};

// How many held requests each caller has, by the text of its key; a caller
// is in the table only while it holds one.
class Waiting {
 public:
  // A slot, or 503 with an empty body when the caller holds 32 already.
  std::variant<Slot, http::Answer> take(const Member& member);
  // The caller's count now.
  std::size_t held(const orvel_mesh::identity::PublicKey& key) const;

 private:
  friend class Slot;
  void give_back(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> counts_;
};

// The one admission table of the process.
extern Waiting WAITING;

// The one gate of relayed sends: 2 at a time.
extern orvel_core::task::Semaphore SENDS;

// The caller stopped being a member while its request was held.
struct NoLongerMember {};
using Held = std::variant<http::Answer, NoLongerMember>;

// Runs the held work until it answers, or until the member's key no longer
// belongs to it in the list, whichever comes first; the work is dropped in
// the second case.
boost::asio::awaitable<Held> while_member(std::shared_ptr<Core> core, Member member,
                                          boost::asio::awaitable<http::Answer> work);

// What `work` gave within `limit`; none when the limit passed first (the
// work is then dropped: a late engine answer goes nowhere) or it failed.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> work,
                                                orvel_core::task::Clock::duration limit) {
  namespace task = orvel_core::task;
  auto ex = co_await boost::asio::this_coro::executor;
  auto handle = task::spawn(ex, std::move(work));
  struct Abort {
    task::JoinHandle<T>& handle;
    ~Abort() { handle.abort(); }
  } abort{handle};
  auto got = co_await task::select(task::join(handle), task::sleep_for(limit));
  if (got.index() == 1) co_return std::nullopt;
  auto joined = std::move(std::get<0>(got));
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

}  // namespace orvel_server::mesh::routes
