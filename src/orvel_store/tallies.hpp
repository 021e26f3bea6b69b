#pragma once

// Reads of the read model that the list groups and stacks are built from: a
// scope's day bins (corrected to count what a segment lists), the heads and
// distinct senders of a stack, and the addresses an account sends from. Reads
// only, any store; run them inside the caller's read snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/cards.hpp"
#include "orvel_store/projection.hpp"

namespace orvel_store::projection {

// The conversations of one facet on one local day.
struct Bin {
  Facet facet;
  std::int64_t day = 0;  // the UTC instant of the local midnight that begins the day
  orvel_api::mail::Count count;  // unread equals total when the facet is unread, else 0
  bool operator==(const Bin&) const = default;
};

// One of the newest conversations of a stack.
struct StackHead {
  std::string author;                   // of the conversation's newest message
  std::optional<std::string> endpoint;  // that author's address
  std::int64_t date = 0;                // the slot's date
  bool operator==(const StackHead&) const = default;
};

// The scope's bins by facet, then day ascending; days without conversations
// are left out. They count exactly the conversations an unfiltered segment of
// the scope lists: the window's first, partial day from the slots, returned
// snoozes older than the window taken out, and (unless the scope shows live
// unread flags) the fresh set's remembered flags.
Result<std::vector<Bin>> bins(Store& store, const ListScope& scope);

// Up to `limit` newest conversations of `kind` in the scope, in list order.
Result<std::vector<StackHead>> top_cards(Store& store, const ListScope& scope,
                                         std::string_view kind, std::uint64_t limit);

// The distinct authors of the scope's conversations of `kind`, at most 6, the
// author of the newest conversation first.
Result<std::vector<std::string>> stack_senders(Store& store, const ListScope& scope,
                                               std::string_view kind);

// The addresses of the account's sending identities: the account's own
// address, and for a Gmail account its stored send-as aliases instead. An
// unknown account is the no-row error.
Result<std::vector<std::string>> identity_addresses(Store& store, std::string_view account);

}  // namespace orvel_store::projection
