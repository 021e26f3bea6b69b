#pragma once

// The one folder where agents' files live on this computer: messages and
// attachments an agent saves land there, and a file an agent attaches to a
// draft is taken from there. An agent names a path relative to it; a path
// that could lead anywhere else is refused, before and after links are
// resolved. Blocking file system calls: run them on a blocking thread.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"

namespace orvel_server::agents::agent_files {

// "agent-files" beside the profile directory, as the themes folder is.
std::filesystem::path folder(const std::filesystem::path& profile);

// The folder joined with a relative path an agent named, or why it is
// refused: an absolute path, an empty, "." or ".." part, a NUL byte, or a
// path too long. The empty text names the folder itself. No I/O.
orvel_core::Result<std::filesystem::path, std::string> inside(const std::filesystem::path& folder,
                                                             std::string_view relative);

// The regular file at the relative path, links resolved and still inside
// the folder; or why not.
orvel_core::Result<std::filesystem::path, std::string> existing_file(const std::filesystem::path& folder,
                                                                    std::string_view relative);

// The folder at the relative path, made (owner only) when it is missing,
// links resolved and still inside the agents' folder; or why not.
orvel_core::Result<std::filesystem::path, std::string> made_folder(const std::filesystem::path& folder,
                                                                  std::string_view relative);

// What an agent's path names in the profile's agents' folder.
enum class Named { File, Folder };

// existing_file or made_folder of the profile's agents' folder, run on a
// blocking thread; a failure to run there reads as the folder not opening.
boost::asio::awaitable<orvel_core::Result<std::filesystem::path, std::string>> find(std::filesystem::path profile,
                                                                                    std::string relative, Named named);

}  // namespace orvel_server::agents::agent_files
