#pragma once

// The names the IMAP source gives to folders, messages and conversations,
// and the strict decimal numbers they carry. A is the account id:
//   folder id            A:box:<mailbox name in unpadded URL-safe base64>
//   plain entry id       <folder id>:<UIDVALIDITY>:<UID>   (also a location text)
//   Gmail entry id       A:gm:<X-GM-MSGID>
//   Gmail conversation   A:gmt:<X-GM-THRID>
// A folder id holds ":" itself, so a plain entry id is taken apart from its end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace source_imap {

// One optional leading "+", then one or more ASCII digits, within the type's
// range; anything else (a sign "-", a lone "+", empty text, other
// characters, overflow) gives none.
std::optional<uint32_t> decimal_u32(std::string_view text) noexcept;
std::optional<uint64_t> decimal_u64(std::string_view text) noexcept;

// Base64 with "-" and "_" for "+" and "/", no "=" padding.
std::string b64(std::string_view bytes);

std::string folder_id(std::string_view account, std::string_view mailbox);
std::string entry_id(std::string_view folder, uint32_t uidvalidity, uint32_t uid);
std::string gmail_entry_id(std::string_view account, uint64_t msgid);
std::string gmail_conversation_id(std::string_view account, uint64_t thrid);

// A plain entry id taken apart; `folder` views the given text.
struct EntryParts {
  std::string_view folder;
  uint32_t uidvalidity = 0;
  uint32_t uid = 0;
};
std::optional<EntryParts> split_entry_id(std::string_view id) noexcept;

// The X-GM-MSGID of a Gmail entry id of `account`; none for any other text.
std::optional<uint64_t> gmail_msgid(std::string_view account, std::string_view id) noexcept;

}  // namespace source_imap
