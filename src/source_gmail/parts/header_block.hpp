#pragma once

// A header block in RFC 5322 form, read by the MIME parser: its decoded
// subject and its address lists. Keeps the parser's own types inside.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace source_gmail::parts::header_block {

struct Mailbox {
  std::optional<std::string> name;  // the decoded display name; none when empty
  std::optional<std::string> address;
};

struct Parsed {
  std::optional<std::string> subject;
  std::vector<Mailbox> from, to, cc, reply_to;  // each at most `limit` mailboxes
};

// None when the parser cannot read the block.
std::optional<Parsed> parse(std::string_view block, std::size_t limit);

}  // namespace source_gmail::parts::header_block
