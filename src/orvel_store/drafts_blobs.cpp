#include "orvel_store/drafts_blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "orvel_mail/compose.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_source/reasons.hpp"

namespace orvel_store::blobs {

namespace fs = std::filesystem;
namespace reasons = orvel_source::reasons;

namespace {

constexpr std::size_t kChunk = 262144;

Error blob_refusal(Kept code) { return Error(Error::Invalid{code}); }

// Removes the temporary file unless it was renamed.
struct TempFile {
  fs::path path;
  int fd = -1;
  bool kept = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!kept) ::unlink(path.c_str());
  }
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

fs::path folder(const fs::path& profile) { return profile / "outgoing-blobs"; }

std::uint64_t held(const fs::path& profile) {
  std::uint64_t sum = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder(profile), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Whatever kind of entry it is, its own length counts (a link is not followed).
    struct stat meta {};
    if (::lstat(it->path().c_str(), &meta) == 0 && meta.st_size > 0) sum += static_cast<std::uint64_t>(meta.st_size);
  }
  return sum;
}

std::optional<fs::path> path(const fs::path& profile, std::string_view name) {
  constexpr std::string_view kNameBytes = "0123456789abcdefABCDEF-";
  if (name.size() != 36 || name.find_first_not_of(kNameBytes) != std::string_view::npos) return std::nullopt;
  return folder(profile) / name;
}

Result<std::string> read(const fs::path& profile, const orvel_mail::DraftAttachment& attachment,
                         std::unique_ptr<Digest> digest) {
  const auto file = path(profile, attachment.blob);
  if (!file) return Err(blob_refusal("attachmentMissing"));
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(blob_refusal("attachmentMissing"));
  std::string bytes;
  std::vector<char> buffer(kChunk);
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    // A file that grew past its record is not the blob any more: no need to read on.
    if (bytes.size() + static_cast<std::size_t>(n) > attachment.size) {
      failed = true;
      break;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed || bytes.size() != attachment.size) return Err(blob_refusal("attachmentMissing"));
  if (!attachment.sha256.empty()) {
    digest->update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (digest->hex() != attachment.sha256) return Err(blob_refusal("attachmentDamaged"));
  }
  return bytes;
}

Result<Taken> take(const fs::path& profile, const Source& source, std::optional<std::uint64_t> expected,
                   std::unique_ptr<Digest> digest) {
  const fs::path dir = folder(profile);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(blob_refusal("blob folder"));
  if (held(profile) + expected.value_or(0) > kFolderLimit) return Err(blob_refusal(reasons::kDiskFull));

  const std::string id = orvel_mail::new_id();
  TempFile tmp{dir / ("tmp-" + id)};
  tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (tmp.fd < 0) {
    tmp.kept = true;  // not ours to remove
    return Err(blob_refusal(reasons::kDiskFull));
  }

  std::uint64_t total = 0;
  const auto chunk = [&](const std::uint8_t* data, std::size_t size) -> Result<void> {
    total += size;
    if (total > kBlobLimit) return Err(blob_refusal(reasons::kAttachmentTooLarge));
    if (!write_all(tmp.fd, data, size)) return Err(blob_refusal(reasons::kDiskFull));
    digest->update({data, size});
    return {};
  };
  if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&source)) {
    for (std::size_t at = 0; at < bytes->size(); at += kChunk) {
      ORVEL_TRY(chunk(bytes->data() + at, std::min(kChunk, bytes->size() - at)));
    }
  } else {
    const int fd = std::get<FileSource>(source).fd;
    std::vector<std::uint8_t> buffer(kChunk);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(blob_refusal(reasons::kFileUnreadable));
      if (n == 0) break;
      ORVEL_TRY(chunk(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  if (::fsync(tmp.fd) != 0) return Err(blob_refusal(reasons::kDiskFull));
  if (held(profile) > kFolderLimit) return Err(blob_refusal(reasons::kDiskFull));
  if (::rename(tmp.path.c_str(), (dir / id).c_str()) != 0) return Err(blob_refusal(reasons::kDiskFull));
  tmp.kept = true;
  return Taken{id, digest->hex(), total};
}

}  // namespace orvel_store::blobs
