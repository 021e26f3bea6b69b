// The MIME parser's reading of a fetched header block. The parser is set up
// once per process; each block is read from its own memory stream.
#include "source_imap/mime/header_block.hpp"

#include <gmime/gmime.h>


#include "orvel_mail/gmime_message.hpp"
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

}  // namespace header_block_detail

std::optional<HeaderBlock> read_header_block(std::string_view block) {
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
