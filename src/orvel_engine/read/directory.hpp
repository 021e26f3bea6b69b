#pragma once

// The directory: every account with its state, every mailbox of every
// account, the unified mailboxes, the inbox and starred counts, the network
// and damage state, the last repair report and the last failed sign-in.

#include <chrono>
#include <cstdint>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::read {

struct Meta;

// The page built from `store` inside the caller's read transaction at
// `revision`; on success a copy replaces the directory page kept in `meta`.
// The first store failure fails it whole and leaves the kept page as it was.
// `now` judges the age of the cached repair counts.
orvel_core::Result<orvel_api::accounts::DirectoryPage, orvel_api::fault::Fault> directory(
    orvel_store::Store& store, std::uint64_t revision, Meta& meta,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The page shown while the store cannot be read: the kept page marked
// repairing and damaged, or an empty one. Never fails, touches no store.
orvel_api::accounts::DirectoryPage repairing_page(Meta& meta);

}  // namespace orvel_engine::read
