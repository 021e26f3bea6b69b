#pragma once

// The file finder's arm of the read-only dispatch: one page of the files of
// the person's mail for the command `Files`.

#include <cstdint>

#include "orvel_api/command/command.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/read/dispatch.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::read {

// The longest search text a files page is asked with, in bytes.
inline constexpr std::size_t kFilesTextMost = 1024;
// The most files one page holds.
inline constexpr std::uint64_t kFilesMost = 200;

// The page `f` asks for: its text parsed at `now` (ages and local days),
// its limit kept in 1..200, counted only when no cursor is given. Invalid
// for a text over 1024 bytes or a cursor the store does not take; any other
// store failure as its Fault.
Answered answer_files(orvel_store::Store& store, const orvel_api::command::Files& f,
                      const orvel_core::time::LocalClock& now);

}  // namespace orvel_engine::read
