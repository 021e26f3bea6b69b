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
#include <string_view>
#include <variant>

#include "orvel_store/sql.hpp"

namespace orvel_mail {
struct DraftAttachment;
}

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

// The path of the blob named `name`: only a name of 36 hexadecimal digits
// and hyphens names one; none otherwise. Touches no file.
std::optional<std::filesystem::path> path(const std::filesystem::path& profile, std::string_view name);

// The bytes the folder holds: every entry's length, temporary files
// included; 0 for a folder that cannot be listed and for an entry that
// cannot be read. Reads metadata only; never fails.
std::uint64_t held(const std::filesystem::path& profile);

// The bytes of an attachment's blob, checked against its record. Invalid
// refusals: "attachmentMissing" when the name names no blob, the file cannot
// be read or its length is not the recorded size; "attachmentDamaged" when
// the record has a digest and `digest` over the bytes gives another.
Result<std::string> read(const std::filesystem::path& profile, const orvel_mail::DraftAttachment& attachment,
                         std::unique_ptr<Digest> digest);

// Stores one blob. Invalid refusals: "blob folder", "diskFull",
// "attachmentTooLarge", "fileUnreadable"; nothing stays behind on failure.
Result<Taken> take(const std::filesystem::path& profile, const Source& source,
                   std::optional<std::uint64_t> expected, std::unique_ptr<Digest> digest);

}  // namespace orvel_store::blobs
