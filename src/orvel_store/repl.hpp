#pragma once

// The records that carry an account's replication between the servers of a
// mesh: a page of changes from the lead, write jobs and frozen sends that a
// follower hands to the lead, and the lead's answer to a relayed send.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/bytes.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/record.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_mail/draft.hpp"

namespace orvel_store::repl {

// One replicated item of a page, held as the JSON object it travels as until
// its kinds have records of their own.
struct Item {
  orvel_core::json::Value value;
  bool operator==(const Item&) const = default;
};

template <class Src>
bool json_read(Src& s, Item& out) {
  return orvel_core::json::read(s, out.value);
}
template <class W>
void json_write(W& w, const Item& item) {
  orvel_core::json::write(w, item.value);
}
inline void json_debug(std::string& out, const Item& item) { orvel_core::json::debug(out, item.value); }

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
};
ORVEL_RECORD(Page, term, after, seed, resume, atomic, to, head, caught_up, items)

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
