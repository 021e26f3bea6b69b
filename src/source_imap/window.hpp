#pragma once

// The folder window pull: one page of changes for one folder. One EXAMINE,
// then a shortcut that needs no reading, the head-only search, or one page
// of the folder pass, whose plan the session keeps between pages. Runs with
// the session lock held by the pull entry.

#include <cstdint>
#include <set>
#include <span>

#include "source_imap/imap.hpp"

namespace source_imap {

// Messages one page asks for at most; head-only pulls ask for fewer.
inline constexpr uint64_t kPageMessages = 64;
inline constexpr uint64_t kHeadMessages = 32;

// `record` is the folder the request names.
Pending<orvel_source::ChangePage> pull_window(const Imap& imap, State& state,
                                              const orvel_source::PullRequest& request, const Folder& record);

// The Gmail ids of the messages a page brings join `ids`, those it removes
// leave; nothing outside Gmail.
void track_gmail_ids(const Imap& imap, std::set<uint64_t>& ids, std::span<const orvel_source::Change> changes);

}  // namespace source_imap
