#pragma once

// Freezing a draft: the exact bytes of one RFC 5322 message, fixed at one
// moment, with the envelope it is delivered to. What a submission holds from
// its hold to its delivery, and what a draft's server copy is made of. Pure;
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_mail/draft.hpp"

namespace orvel_mail {

// One attachment with its bytes read.
struct OutFile {
  std::string name;  // as the person or the source gave it
  std::string mime;  // as recorded, parameters included
  std::string bytes;
};

struct Frozen {
  std::string mid;  // bare, without angle brackets
  std::string raw;  // header block, blank line, body; every line written ends in CRLF
  // The distinct recipient addresses (ASCII case aside), To then Cc then
  // Bcc; empty only for a draft save without recipients.
  std::vector<std::string> envelope;
};

// The message of `draft` from the sender, dated `at_ms` at `offset_s`
// seconds east of UTC, with `files` attached in order. A `revision` makes it
// a draft save: it is written as "X-Orvel-Draft-Revision" when it is a
// token, recipients that do not read are kept as written, and no recipient
// is needed. `message_id` is kept when it is a usable id. None when the
// draft or the sender cannot make a message.
std::optional<Frozen> freeze_draft_at(const Draft& draft, std::string_view from_name, std::string_view from_address,
                                      std::int64_t at_ms, std::int32_t offset_s, const std::vector<OutFile>& files,
                                      std::optional<std::string_view> message_id,
                                      std::optional<std::string_view> revision);

// A message to send: always a new Message-ID, and every recipient must read.
inline std::optional<Frozen> freeze_at(const Draft& draft, std::string_view from_name, std::string_view from_address,
                                       std::int64_t at_ms, std::int32_t offset_s, const std::vector<OutFile>& files) {
  return freeze_draft_at(draft, from_name, from_address, at_ms, offset_s, files, std::nullopt, std::nullopt);
}

}  // namespace orvel_mail
