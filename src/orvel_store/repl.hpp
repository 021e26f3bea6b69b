#pragma once

// The records that carry an account's replication between the servers of a
// mesh: a page of changes from the lead (travelling as compact JSON in one
// raw DEFLATE stream), the cursor with which a new copy's seeding resumes,
// write jobs and frozen sends that a follower hands to the lead, and the
// lead's answer to a relayed send.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/bytes.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/json/record.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/repl/item.hpp"

namespace orvel_store::repl {

// One page of an account's changes, in apply order.
struct Page {
  uint64_t term = 0;   // the lead's term when it built the page
  uint64_t after = 0;  // the log position the page starts after
  std::optional<std::string> seed;    // where the seed goes on after this page
  std::optional<std::string> resume;  // the seed cursor this page continues
  std::vector<std::pair<uint64_t, uint64_t>> atomic;  // [start, end) item ranges applied as one
  uint64_t to = 0;    // the follower's position once applied
  uint64_t head = 0;  // the lead's log end for the account
  bool caught_up = false;
  std::vector<Item> items;

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"seed", {}, orvel_core::json::Presence::Auto, orvel_core::json::Omit::WhenNone},
      {"resume", {}, orvel_core::json::Presence::Auto, orvel_core::json::Omit::WhenNone},
      {"atomic", {}, orvel_core::json::Presence::Defaulted, orvel_core::json::Omit::WhenEmpty},
  };
  bool operator==(const Page&) const = default;

  // The page's compact JSON through a raw DEFLATE stream at level 1.
  orvel_core::Result<std::string, Error> pack() const;
  // The page from packed bytes that inflate to at most `limit` bytes:
  // Invalid "deflated page" when they do not inflate, "page size" when they
  // inflate past the limit or hold bytes after the stream, "invalid page"
  // when what they inflate to is not a page.
  static orvel_core::Result<Page, Error> unpack(std::string_view bytes, uint64_t limit);
};
ORVEL_RECORD(Page, term, after, seed, resume, atomic, to, head, caught_up, items)

// Where a new copy's seeding stands: conversations first, then stored
// bodies, then the outcomes of handed jobs and relayed sends.
enum class SeedPhase : uint8_t { Threads, Bodies, Receipts };
BOOST_DESCRIBE_ENUM(SeedPhase, Threads, Bodies, Receipts)

inline constexpr int64_t kNoRowYet = std::numeric_limits<int64_t>::max();
inline constexpr uint64_t kSeedBodyBytes = 268'435'456;  // bodies one seed may carry

// The 64-bit FNV-1a hash of an account id's bytes, which binds a seed
// cursor to its account.
uint64_t account_hash(std::string_view account);

// The cursor a seed continues from, carried on its pages as compact JSON.
struct SeedCursor {
  uint8_t version = 1;
  uint64_t account = 0;  // account_hash of the account id
  uint64_t term = 0;     // the lead term the seeding belongs to
  uint64_t upper = 0;    // the lead's log end when the seeding began
  SeedPhase phase = SeedPhase::Threads;
  int64_t date = kNoRowYet;  // the date of the phase's last row taken
  int64_t seq = kNoRowYet;   // the log position of that row's mark
  uint64_t remaining = kSeedBodyBytes;

  static constexpr bool json_deny_unknown = true;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"version", {}, orvel_core::json::Presence::Required},
      {"account", {}, orvel_core::json::Presence::Required},
      {"term", {}, orvel_core::json::Presence::Required},
      {"upper", {}, orvel_core::json::Presence::Required},
      {"phase", {}, orvel_core::json::Presence::Required},
      {"date", {}, orvel_core::json::Presence::Required},
      {"seq", {}, orvel_core::json::Presence::Required},
      {"remaining", {}, orvel_core::json::Presence::Required},
  };
  bool operator==(const SeedCursor&) const = default;

  // Where a new copy of `account` starts, under the lead's term and head.
  static SeedCursor fresh(std::string_view account, uint64_t term, uint64_t head);
  // The cursor `text` holds when it is a valid cursor of the seed of
  // `account` under `term` and `head`; else the store error.
  static orvel_core::Result<SeedCursor, Error> read(std::string_view text, std::string_view account, uint64_t term,
                                                    uint64_t head);
};
ORVEL_RECORD(SeedCursor, version, account, term, upper, phase, date, seq, remaining)

// Compact JSON of the records replication stores or sends.
template <class T>
orvel_core::Result<std::string, Error> json(const T& value) {
  std::string out;
  out.reserve(128);
  orvel_core::json::append_text(out, value);
  return out;
}

// A JSON text read as `T`; Invalid "page data" when it is not one.
template <class T>
orvel_core::Result<T, Error> parse(std::string_view text) {
  auto read = orvel_core::json::from_text<T>(text);
  if (!read) return orvel_core::Err(Error(Error::Invalid{"page data"}));
  return std::move(*read);
}

// A write job as a follower hands it to the lead.
struct HandedJob {
  int64_t j = 0;      // the job's number on the follower
  int64_t group = 0;  // the follower's write group: one user action
  std::string entry;
  std::string thread;
  std::string verb;  // flag, move, trash, untrash or labels
  std::string dest;  // empty when the verb has none
  std::vector<std::tuple<std::string, bool, bool>> patches;  // (field, before, desired), by field
  std::optional<int64_t> inverse;   // the job this one undoes
  std::optional<int64_t> wait_for;  // the job this one waits for
  int64_t created_ms = 0;
  uint64_t term = 0;  // the lead's term under which it is handed
  bool operator==(const HandedJob&) const = default;
};
ORVEL_RECORD(HandedJob, j, group, entry, thread, verb, dest, patches, inverse, wait_for, created_ms, term)

// A frozen outgoing message relayed to the account's lead.
struct RelayedSend {
  std::string mid;
  std::string account;
  orvel_api::bytes::Bytes raw;  // the complete message
  std::vector<std::string> envelope;  // the envelope recipients
  std::string from;  // the envelope sender
  std::string name;  // the sender's display name
  orvel_mail::Draft draft;
  bool operator==(const RelayedSend&) const = default;
};
ORVEL_RECORD(RelayedSend, mid, account, raw, envelope, from, name, draft)

// The lead's answer to a relayed send: the state its submission has reached.
struct RelayAck {
  std::string mid;
  std::string state;
  bool operator==(const RelayAck&) const = default;
};
ORVEL_RECORD(RelayAck, mid, state)

}  // namespace orvel_store::repl
