#pragma once

// Attachments of received messages made files on this computer: a part is
// fetched from its source into the profile's "attachments" cache folder (a
// job streams it into a "partial-" file and moves it into place), then
// answered from there, and copied to where the person asked when it is a
// save. The owner side is MailActions::attachment, finish_attachment and deliver.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/reader_progress.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_source/error.hpp"
#include "orvel_source/source.hpp"

namespace orvel_engine::worker::attach {

// The largest part made a file, whatever its stored size said.
inline constexpr std::uint64_t kPartLimit = 67'108'864;
// The first bytes of a part kept to recognise its type.
inline constexpr std::size_t kHeadBytes = 4096;

// A refusal of this computer's own ("client"), its code the reason.
orvel_api::fault::Fault refusal(orvel_source::FailureKind kind, orvel_domain::statics::Kept reason);

// A save's destination: the file to create and whether one there is replaced.
struct Target {
  std::filesystem::path to;
  bool overwrite = false;
};

// What one fetch carries from its start to its answer.
struct Job {
  orvel_api::list::Key key;
  std::string message;
  std::string part;
  std::string name;  // already made safe
  std::string mime;
  std::uint64_t expected = 0;
  std::optional<Target> target;
  std::string file;  // the cached part's name in the folder
  std::filesystem::path partial;
};

// A fetch that ended with the part in the cache folder.
struct Fetched {
  std::string file;
  std::optional<std::string> detected;
  std::uint64_t bytes = 0;
};

// Writes a fetched part into its partial file, keeping its head and telling
// the transfer channel how far it got (without waking the host). Owns `fd`.
class FileSink final : public orvel_source::PartSink {
 public:
  FileSink(int fd, std::uint64_t request, std::uint64_t expected,
           orvel_core::task::BroadcastSender<orvel_api::reader::TransferProgress> transfers);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  orvel_source::Pending<void> write(std::span<const std::byte> bytes) override;
  // Syncs and closes the file; false when either fails.
  bool finish();

  std::uint64_t written() const { return written_; }
  const std::string& head() const { return head_; }

 private:
  int fd_;
  std::uint64_t request_;
  std::uint64_t expected_;
  orvel_core::task::BroadcastSender<orvel_api::reader::TransferProgress> transfers_;
  std::uint64_t written_ = 0;
  std::string head_;
};

// The type recognised from a file's first bytes, or none.
std::optional<std::string> sniff(std::string_view head, std::string_view mime);

// Copies `cached` to `destination` through a temporary file beside it, so
// that the destination never holds half a file: a file without a name where
// the file system has them and nothing is replaced, else one named
// ".orvel-save-..." with a note beside `cached` (in the cache folder) that
// lets `clean_partial` remove it after a crash. "noSuchFolder" when the
// destination has no folder, "fileExists" when it exists and `overwrite` is
// not set, Storage otherwise.
orvel_core::Result<void, orvel_api::fault::Fault> save_copy(const std::filesystem::path& cached,
                                                             const std::filesystem::path& destination,
                                                             bool overwrite);

// Removes what interrupted fetches and saves left in the profile's cache
// folder, and the temporary files the saves' notes there point at; never
// fails.
void clean_partial(const std::filesystem::path& profile);

}  // namespace orvel_engine::worker::attach
