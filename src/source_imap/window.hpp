#pragma once

// The folder window pull: one page of changes for one folder. One EXAMINE,
// then a shortcut that needs no reading, the head-only search, or one page
// of the folder pass, whose plan the session keeps between pages. Runs with
// the session lock held by the pull entry.

#include <cstdint>

#include "source_imap/imap.hpp"

namespace source_imap {

// Messages one page asks for at most; head-only pulls ask for fewer.
inline constexpr uint64_t kPageMessages = 64;
inline constexpr uint64_t kHeadMessages = 32;

// `record` is the folder the request names.
Pending<orvel_source::ChangePage> pull_window(const Imap& imap, State& state,
                                              const orvel_source::PullRequest& request, const Folder& record);

}  // namespace source_imap
