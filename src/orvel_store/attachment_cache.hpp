#pragma once

// The attachment cache: parts of received messages fetched into the
// profile's "attachments" folder, one record per part, trimmed least
// recently used first. The Store operations are declared in store.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvel_store {

// A stored part that can be saved as a file.
struct AttachmentPart {
  std::string mime;
  std::uint64_t size = 0;
  std::optional<std::string> filename;  // as the message names it
  bool operator==(const AttachmentPart&) const = default;
};

// A part's copy in the attachment cache.
struct CachedFile {
  std::filesystem::path path;  // in the profile's "attachments" folder
  std::uint64_t bytes = 0;
  std::optional<std::string> detected;
  bool operator==(const CachedFile&) const = default;
};

// The folder of the cached parts in a profile.
inline std::filesystem::path attachments_folder(const std::filesystem::path& profile) {
  return profile / "attachments";
}

// The most the cached parts of a profile may take together.
inline constexpr std::uint64_t kAttachmentCacheBudget = 536'870'912;

}  // namespace orvel_store
