#pragma once

// Where a folder pass stands, in the two texts the engine keeps per folder
// stream and hands back on the next pull:
//   continuation  <uidvalidity>:<top>:<next>
//                 <uidvalidity>:<top>:<next>:f:<flag_modseq>:<flag_after>
//   checkpoint    <uidvalidity>:<top>[:<modseq>], <uidvalidity>:0, gmail-labels,
//                 or the checkpoint the pull was given, unchanged
// and the plan of an unfinished pass, which the session keeps between pages
// (the continuation is only its position). Numbers are plain decimal.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/error.hpp"

namespace source_imap {

// What the store may hold as a continuation after a page that ended in a
// provider failure; read as no continuation.
inline constexpr std::string_view kRetry = "retry";
// The checkpoint of a Gmail label folder that need not be read.
inline constexpr std::string_view kGmailLabels = "gmail-labels";
// `flag_after` once every stored UID's flags have been read.
inline constexpr uint32_t kFlagsDone = 4294967295u;

struct Cursor {
  uint32_t uidvalidity = 0;
  uint32_t top = 0;   // the highest UID the pass knows of
  uint32_t next = 0;  // the front of the fetch queue; 0: nothing queued; never above top
  uint64_t flag_modseq = 0;
  uint32_t flag_after = 0;  // 0: no flag pass running

  // A continuation text; every failure is InvalidCheckpoint.
  static orvel_core::Result<Cursor, orvel_source::SourceError> parse(std::string_view text);
  // No usable continuation: the folder's UIDVALIDITY, all else 0.
  static Cursor fresh(uint32_t uidvalidity) noexcept { return Cursor{uidvalidity}; }

  // The modseq a finished pass records in its checkpoint: the flag pass's
  // own while one runs, else what the EXAMINE of the pass's first page
  // reported; none for 0 or nothing.
  std::optional<uint64_t> modseq_to_record(std::optional<uint64_t> examined) const noexcept;

  bool operator==(const Cursor&) const = default;
};

// The cursor a normal pull starts from: none or "retry" gives the fresh
// cursor, another UIDVALIDITY gives the fresh cursor, a text that does not
// parse fails with InvalidCheckpoint. Outside a flag pass the cursor takes
// the folder's current HIGHESTMODSEQ (0 when none) as its flag_modseq.
orvel_core::Result<Cursor, orvel_source::SourceError> pull_cursor(std::optional<std::string_view> continuation,
                                                                  uint32_t uidvalidity,
                                                                  std::optional<uint64_t> highest_modseq);

// The writers.
std::string plain_text(uint32_t uidvalidity, uint32_t top, uint32_t next);  // "{}:{}:{}"
std::string flag_text(uint32_t uidvalidity, uint32_t top, uint32_t next, uint64_t flag_modseq,
                      uint32_t flag_after);  // "{}:{}:{}:f:{}:{}"
// "{}:{}:{}" with the modseq, "{}:{}" without.
std::string checkpoint_text(uint32_t uidvalidity, uint32_t top, std::optional<uint64_t> modseq);
// "{}:0": a head-only pull found the folder empty and nothing stored.
std::string empty_checkpoint(uint32_t uidvalidity);

// The last UID a head-only pull knows of: from the continuation, else the
// checkpoint, when its first piece is the current UIDVALIDITY; else 0.
uint32_t last_uid(std::optional<std::string_view> continuation, std::optional<std::string_view> checkpoint,
                  uint32_t uidvalidity) noexcept;

// The checkpoint names the current UIDVALIDITY and HIGHESTMODSEQ (first and
// third pieces); on Gmail it must have exactly three pieces.
bool unchanged(std::string_view checkpoint, uint32_t uidvalidity, uint64_t highest_modseq, bool gmail) noexcept;

// The continuation of a head-only pull that read its new messages: a flag
// pass of the current UIDVALIDITY written again, else "{}:{}:0" with the
// UIDVALIDITY and `last`.
std::string head_continuation(std::optional<std::string_view> continuation, uint32_t uidvalidity, uint32_t last);

// An unfinished folder pass, consumed page by page.
struct Plan {
  std::optional<uint64_t> modseq;                            // the third field of the final checkpoint
  std::optional<orvel_source::ProviderFailure> problem;      // ends the pass instead of the checkpoint
  std::string folder;                                        // the folder id
  std::deque<uint32_t> fetch;                                // UIDs still to fetch, front first
  std::deque<orvel_source::Change> prepared;                 // Flags and RemoveEntry, before new mail
  uint32_t uidvalidity = 0;
  uint32_t top = 0;
};

}  // namespace source_imap
