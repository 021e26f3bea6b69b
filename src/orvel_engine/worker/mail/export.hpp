#pragma once

// The file names and file writing of a message export; the owner side is
// MailActions::export_messages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/time.hpp"

namespace orvel_engine::worker::mail_export {

// "<title> YYYY-MM-DD HHMM.eml" made safe: the title's first 120 characters,
// "Message" when it is absent or blank; the date in the clock's local time.
std::string file_name(std::optional<std::string_view> title, std::int64_t date_ms,
                      const orvel_core::time::LocalClock& clock);

// The n-th alternative of a taken name: " n" put before its last ".".
std::string alternative(std::string_view name, int n);

// Writes `bytes` as a new file in `dir` under `name`, or under the first free
// alternative from 2 to 1000; never overwrites. Storage when none is free or
// writing fails (a partly written file stays).
orvel_core::Result<std::filesystem::path, orvel_api::fault::Fault> write_message(const std::filesystem::path& dir,
                                                                               const std::string& name,
                                                                               std::span<const std::byte> bytes);

}  // namespace orvel_engine::worker::mail_export
