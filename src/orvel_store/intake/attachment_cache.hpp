#pragma once

// The attachment cache: parts of received messages fetched into the
// profile's "attachments" folder, one record per part, trimmed least
// recently used first; and the facts of a message's files as the reader
// shows them. The operations are the intake's (intake.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "orvel_mail/facts.hpp"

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

namespace attach {

// What the reader shows of one file of a message (ReaderReads::part_facts).
struct PartFacts {
  std::string name;  // safe for saving, unique among the message's files, letter case aside
  std::uint64_t size = 0;  // the cached copy's bytes, else the recorded size (0 when negative)
  std::string mime;        // as the message declares it
  bool inline_ = false;    // shown inside the body by its content id
  bool cached = false;     // a copy is in the attachment cache
  std::optional<std::string> detected;  // sniffed from the cached copy
  bool size_estimated = false;          // `size` is an estimate, not a byte count
  // Read from a saved calendar file or message file.
  std::optional<orvel_mail::facts::CalendarFacts> calendar;
  std::optional<orvel_mail::facts::MessageFacts> message;
  std::optional<std::string> original_name;  // the message's name, when `name` differs
  bool operator==(const PartFacts&) const = default;
};

}  // namespace attach

// The folder of the cached parts in a profile.
inline std::filesystem::path attachments_folder(const std::filesystem::path& profile) {
  return profile / "attachments";
}

// The most the cached parts of a profile may take together.
inline constexpr std::uint64_t kAttachmentCacheBudget = 536'870'912;

}  // namespace orvel_store
