#pragma once

// The outgoing blob folder: the bytes of draft attachments, one file per
// blob under a fresh UUID name, written under "tmp-" and renamed when whole.
// Uses no database: any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "orvel_store/sql.hpp"

namespace orvel_store::blobs {

// At most this many bytes in one blob, and in the whole folder.
inline constexpr std::uint64_t kBlobLimit = 67108864;
inline constexpr std::uint64_t kFolderLimit = 2147483648;

// What a stored blob is: its name, the digest's text and its size.
struct Taken {
  std::string blob;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const Taken&) const = default;
};

// The digest fed with every chunk written; the caller supplies it.
class Digest {
 public:
  virtual ~Digest() = default;
  virtual void update(std::span<const std::uint8_t> bytes) = 0;
  // The finished digest as text; called once, at the end.
  virtual std::string hex() = 0;
};

// An open readable file (not closed here), or bytes in memory.
struct FileSource {
  int fd = -1;
};
using Source = std::variant<FileSource, std::span<const std::uint8_t>>;

// The outgoing blob folder of a profile.
std::filesystem::path folder(const std::filesystem::path& profile);

// Stores one blob. Invalid refusals: "blob folder", "diskFull",
// "attachmentTooLarge", "fileUnreadable"; nothing stays behind on failure.
Result<Taken> take(const std::filesystem::path& profile, const Source& source,
                   std::optional<std::uint64_t> expected, std::unique_ptr<Digest> digest);

}  // namespace orvel_store::blobs
