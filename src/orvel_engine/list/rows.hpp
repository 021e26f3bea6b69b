#pragma once

// The heading and stack rows of list pages, and the person's own addresses
// per shown account. Built on the calling query thread; writes nothing.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/list_page.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_engine/list/buckets.hpp"
#include "orvel_engine/list/groups.hpp"

namespace orvel_engine::list {

// Account id → its own addresses, trimmed and lower-cased.
using Owners = std::map<std::string, std::set<std::string>, std::less<>>;

// A heading row for `text`, keyed "h:{text}", with count 0.
orvel_api::list::Row heading(std::string_view text);

// The heading row of a day bucket, keyed "h:{bucket end}".
orvel_api::list::Row day_heading(const Bucket& bucket, std::uint64_t count);

// The stack of a group: its newest date and the names of its most recent
// senders. Invalid for a group without facets; Stale when the tallies promise
// conversations of its kind but none can be read.
orvel_core::Result<orvel_api::list::Stack, Fault> stack(
    orvel_store::Store& store, const orvel_store::projection::ListScope& scope, const Group& group,
    bool archivable);

// The own addresses of each account, in the given order: its address and the
// addresses of its sending identities. Every account has an entry.
orvel_core::Result<Owners, Fault> owners(orvel_store::Store& store,
                                         const std::vector<orvel_api::mail::AccountInfo>& accounts);

}  // namespace orvel_engine::list
