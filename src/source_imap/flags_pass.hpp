#pragma once

// The flag pass of a folder read whole: the seen and flagged state of every
// message the store holds for the folder read again from the server, one
// page of stored UIDs per pull, each difference a flag change. Its place is
// the flag-pass section of the continuation. Runs with the session lock held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source_imap/imap.hpp"

namespace source_imap {

// Stored UIDs one flag page covers.
inline constexpr std::size_t kFlagPageUids = 512;
inline constexpr std::size_t kGmailFlagPageUids = 64;

// One page of the pass: its flag changes and the continuation after it.
struct FlagPage {
  std::vector<orvel_source::Change> changes;
  std::string next;
};

// The stored UIDs of `folder` under `uidvalidity`, ascending: the locations
// `known` holds for it that resolve to that UIDVALIDITY.
std::vector<uint32_t> stored_uids_of(const Imap& imap, std::string_view folder, uint32_t uidvalidity);

// The next page of the pass after `cursor.flag_after`; none when every
// stored UID has been read (the stored-UID cache is then cleared and the
// caller goes on to the inventory).
Pending<std::optional<FlagPage>> flag_page(const Imap& imap, State& state, std::string_view folder,
                                           uint32_t uidvalidity, const Cursor& cursor);

}  // namespace source_imap
