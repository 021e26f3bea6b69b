#pragma once

// The synthetic sync of a demonstration profile (`sync --once`), straight
// against the profile's writable store without the engine, and the one-line
// form of a conversation row that the store listings print.

#include <ostream>
#include <string>

#include "orvel_core/result.hpp"
#include "orvel_source/source.hpp"

namespace orvel_store {
class Store;
namespace query {
struct Row;
}
}  // namespace orvel_store

namespace orvelctl {

// The in-memory part sink of the body fetch: at most 8 MiB, a write past that
// fails with Limit and adds nothing.
using BodyBytes = orvel_source::PartBuffer;

// Takes in every synthetic account of the profile's demonstration settings
// (discovery, all pages, queued write-backs, recent inbox bodies, the sync
// time), then prints "accounts=.. changes=.. bodies_cached=.. ops_applied=..".
// The first failure ends it, with nothing printed.
orvel_core::Result<void, std::string> sync(orvel_store::Store& store, std::ostream& out);

// Prints conversation id, account id, last activity (UTC, RFC 3339) and title,
// separated by tabs; the range error, with nothing printed, for a time outside
// the years -9999 to 9999.
orvel_core::Result<void, std::string> print_row(const orvel_store::query::Row& row,
                                                std::ostream& out);

}  // namespace orvelctl
