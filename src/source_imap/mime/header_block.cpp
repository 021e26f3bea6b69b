// The MIME parser's reading of a fetched header block. The parser is set up
// once per process; each block is read from its own memory stream.
#include "source_imap/mime/header_block.hpp"

#include <gmime/gmime.h>

#include <array>

#include "orvel_mail/gmime_message.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace source_imap::mime {

// Named, so that the file can share a compile batch with others.
namespace header_block_detail {

std::string lossy(const char* text) {
  std::string out;
  orvel_text::append_lossy_utf8(out, text);
  return out;
}

void take_list(InternetAddressList* list, std::vector<Mailbox>& out) {
  if (list == nullptr) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      take_list(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
      continue;
    }
    Mailbox m;
    // The parser gives an empty name for a bare address.
    if (const char* name = internet_address_get_name(a); name != nullptr && *name != '\0')
      m.name = lossy(name);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      if (addr != nullptr && *addr != '\0') m.address = lossy(addr);
    }
    out.push_back(std::move(m));
  }
}

// The identifiers of the first field `name`, read from its raw value.
std::vector<std::string> identifiers(GMimeMessage* message, const char* name) {
  std::vector<std::string> out;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
  const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
  if (raw == nullptr) return out;
  GMimeReferences* refs = g_mime_references_parse(nullptr, raw);
  if (refs == nullptr) return out;
  const int n = g_mime_references_length(refs);
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (const char* id = g_mime_references_get_message_id(refs, i)) out.push_back(lossy(id));
  }
  g_mime_references_free(refs);
  return out;
}

// The fields read from the parser's message, lower case.
constexpr std::array<std::string_view, 10> kRead = {
    "subject", "date", "from", "to", "cc", "bcc", "reply-to", "message-id", "in-reply-to", "references"};

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool read_here(std::string_view name) {
  for (const std::string_view r : kRead)
    if (orvel_text::ascii_iequals(name, r)) return true;
  return false;
}

// A line without its end: LF or CRLF, and no other CR in it.
bool plain_line(std::string_view line, std::string_view& body) {
  if (line.empty() || line.back() != '\n') return false;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) return false;
  body = line;
  return true;
}

}  // namespace header_block_detail

std::optional<std::string> parser_lines(std::string_view block) {
  using namespace header_block_detail;
  // The parser reads C strings in places: a block with a NUL goes whole.
  if (block.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  bool dropped = false;
  bool first = true;
  std::size_t at = 0;
  while (at < block.size()) {
    // One field: its first line and the folded lines after it.
    const std::size_t start = at;
    std::size_t end = block.find('\n', at);
    if (end == std::string_view::npos) break;
    ++end;
    std::string_view body;
    if (!plain_line(block.substr(start, end - start), body)) break;
    std::size_t colon = 0;
    while (colon < body.size() && name_char(body[colon])) ++colon;
    if (colon == 0 || colon == body.size() || body[colon] != ':') break;
    bool plain = true;
    while (end < block.size() && (block[end] == ' ' || block[end] == '\t')) {
      const std::size_t next = block.find('\n', end);
      std::string_view folded;
      if (next == std::string_view::npos || !plain_line(block.substr(end, next + 1 - end), folded) ||
          folded.find_first_not_of(" \t") == std::string_view::npos) {
        plain = false;
        break;
      }
      end = next + 1;
    }
    if (!plain) break;
    if (first || read_here(body.substr(0, colon))) {
      out.append(block.substr(start, end - start));
    } else {
      dropped = true;
    }
    first = false;
    at = end;
  }
  if (!dropped) return std::nullopt;
  out.append(block.substr(at));
  return out;
}

std::optional<HeaderBlock> read_header_block(std::string_view block) {
  const std::optional<std::string> lines = parser_lines(block);
  return read_whole_header_block(lines ? std::string_view(*lines) : block);
}

std::optional<HeaderBlock> read_whole_header_block(std::string_view block) {
  using namespace header_block_detail;
  const orvel_mail::gmime::Message read = orvel_mail::gmime::read_message(block);
  if (!read) return std::nullopt;
  GMimeMessage* message = read.get();
  HeaderBlock out;
  if (const char* s = g_mime_message_get_subject(message)) out.subject = lossy(s);
  if (GDateTime* d = g_mime_message_get_date(message)) out.date_seconds = g_date_time_to_unix(d);
  take_list(g_mime_message_get_from(message), out.from);
  take_list(g_mime_message_get_to(message), out.to);
  take_list(g_mime_message_get_cc(message), out.cc);
  take_list(g_mime_message_get_bcc(message), out.bcc);
  take_list(g_mime_message_get_reply_to(message), out.reply_to);
  if (const char* id = g_mime_message_get_message_id(message)) out.message_id = lossy(id);
  out.in_reply_to = identifiers(message, "In-Reply-To");
  out.references = identifiers(message, "References");
  return out;
}

}  // namespace source_imap::mime
