#pragma once

// Making drafts: the limits every stored draft keeps, cleaning recipient
// lists, and the first version of a new, reply or forward draft. Pure; any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_mail/draft.hpp"

namespace orvel_mail {

// The limits of a draft's fields: body 1 MiB, subject 2048 bytes, 100
// recipients of at most 512 bytes each, no control characters in the subject
// or a recipient.
bool fields_fit(const Fields& fields);

// A new random version 4 UUID, lower case, 36 characters.
std::string new_id();
// Whether `text` is a UUID in its hyphenated 36-character form (either case).
bool is_uuid(std::string_view text);

// The address of a mailbox text: inside its last angle brackets, else the
// whole trimmed text; none unless it holds one "@" with text on both sides
// and no white space. Lower-cased.
std::optional<std::string> email_of(std::string_view mailbox);

// Trims the recipients, drops empty ones and keeps each address once across
// to, cc and bcc, in its first place; an entry with a display name replaces a
// bare one of the same address.
void normalize_recipients(Fields& fields);

// The subject for a reply or forward of `subject`.
std::string prefixed(std::string_view subject, Mode mode);

// The Message-ID without its angle brackets when it is a usable id.
std::optional<std::string> bare_id(std::string_view mid);

// The facts of a parent message that a reply or forward is made from.
struct Origin {
  std::string conversation;
  std::string mid;
  std::vector<std::string> refs;
  std::vector<std::string> reply_to;
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string text;
  std::vector<std::string> delivery_addresses;
  std::optional<std::int64_t> date_ms;
};

// The first version (revision 1) of a draft; none when the mode and the
// parent do not go together (New with a parent, any other mode without).
// `offset` (seconds east of UTC) is where the parent's date is written.
std::optional<Draft> make_draft_at(std::string_view account, const std::vector<std::string>& own, Mode mode,
                                   const std::optional<Origin>& parent, std::int32_t offset);
inline std::optional<Draft> make_draft(std::string_view account, const std::vector<std::string>& own, Mode mode,
                                       const std::optional<Origin>& parent) {
  return make_draft_at(account, own, mode, parent, 0);
}

// The date text of a message header (RFC 5322) at `offset` seconds east of UTC.
std::string rfc5322_date(std::int64_t ms, std::int32_t offset);

}  // namespace orvel_mail
