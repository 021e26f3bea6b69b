#pragma once

// A fetched header block as the MIME parser reads it: the decoded subject,
// the Date, the address lists and the message identifiers. Keeps the
// parser's own types inside. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace source_imap::mime {

struct Mailbox {
  std::optional<std::string> name;  // the decoded display name; none when empty
  std::optional<std::string> address;
};

struct HeaderBlock {
  std::optional<std::string> subject;
  std::optional<int64_t> date_seconds;               // since 1970
  std::vector<Mailbox> from, to, cc, bcc, reply_to;  // group members taken in place
  std::optional<std::string> message_id;             // without angle brackets
  std::vector<std::string> in_reply_to, references;  // without angle brackets
};

// None when the parser cannot read the block. Texts that are not UTF-8 come
// back with U+FFFD in their place.
std::optional<HeaderBlock> read_header_block(std::string_view block);

}  // namespace source_imap::mime
