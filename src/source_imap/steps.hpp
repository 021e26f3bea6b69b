#pragma once

// What every step of the IMAP source shares: naming the step where a server
// answer could not be understood, reporting the step to the download the
// running task belongs to, and the day text of IMAP date searches.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_source/download.hpp"
#include "orvel_source/error.hpp"

namespace source_imap {

// Protocol becomes reply_problem(command, detail); any other error stays.
orvel_source::SourceError at_stage(orvel_source::SourceError error, std::string_view command,
                                   std::string_view detail);

// The download a task runs for, carried with the task's executor.
struct StageProgress {
  std::shared_ptr<orvel_source::download::Progress> progress;
};

// Runs `work` with `progress` as its task's download, for the whole of its life.
boost::asio::awaitable<void> with_stage_progress(std::shared_ptr<orvel_source::download::Progress> progress,
                                                 boost::asio::awaitable<void> work);

// Sets the stage of the calling task's download; nothing when it has none.
boost::asio::awaitable<void> stage(orvel_domain::statics::Kept name,
                                   std::optional<orvel_source::download::Counts> counts = std::nullopt);

// The day that holds `ms` (milliseconds since 1970, floor division) as
// "DD-Mon-YYYY", for SINCE and BEFORE.
std::string imap_day(int64_t ms);

}  // namespace source_imap
