#pragma once

// The one way the service writes its own files (service.json,
// service-auth.json): the whole text to a new owner-only file beside the
// target, synced, then renamed over the target, so that readers see the old
// file or the new one, never a part.

#include <filesystem>
#include <string_view>

#include "orvel_core/result.hpp"
#include "orvel_server/io_error.hpp"

namespace orvel_server {

// `temp` is created exclusively with mode 0600; on any failure it is
// removed and the target is left as it was.
orvel_core::Result<void, IoError> write_owner_only(const std::filesystem::path& temp,
                                                   const std::filesystem::path& target, std::string_view text);

}  // namespace orvel_server
