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
  bool operator==(const Mailbox&) const = default;
};

struct HeaderBlock {
  std::optional<std::string> subject;
  std::optional<int64_t> date_seconds;               // since 1970
  std::vector<Mailbox> from, to, cc, bcc, reply_to;  // group members taken in place
  std::optional<std::string> message_id;             // without angle brackets
  std::vector<std::string> in_reply_to, references;  // without angle brackets
  bool operator==(const HeaderBlock&) const = default;
};

// None when the parser cannot read the block. Texts that are not UTF-8 come
// back with U+FFFD in their place. The parser is given only the fields it is
// asked about (see parser_lines); the answer is that of the whole block.
std::optional<HeaderBlock> read_header_block(std::string_view block);

// The same read of every line of the block, as the parser would make it;
// slower, for comparing.
std::optional<HeaderBlock> read_whole_header_block(std::string_view block);

// The read of a block of plain fields (see parser_lines; the empty line, if
// any, last) whose fields read are each there at most once and of the
// simplest forms: a subject of printable ASCII words and UTF-8 encoded
// words, a Date of the standard form, lists of plain addresses with or
// without a name of such words, a plain Message-ID. It builds no parser's message and gives what the parser
// gives; none for any other block. read_header_block tries it first.
std::optional<HeaderBlock> read_plain_header_block(std::string_view block);

// The lines of `block` the parser needs: the first field, then every later
// field that is one of those read above (Subject, Date, the address fields,
// Message-ID, In-Reply-To, References) or is not plainly formed, and from the
// first line that is neither a plain field nor its folding (the empty line
// that ends the section among them) everything as it stands. A plain field is
// a name of letters, digits and hyphens, a colon, and folded lines that each
// hold more than white space. None when nothing would be left out.
std::optional<std::string> parser_lines(std::string_view block);

}  // namespace source_imap::mime
