// The MIME parser's reading of a header block. The parser is set up once per
// process; each block is read from its own memory stream.
#include "source_gmail/parts/header_block.hpp"

#include <gmime/gmime.h>

#include "orvel_mail/gmime_message.hpp"


namespace source_gmail::parts::header_block {

namespace header_block_detail {

void take_list(InternetAddressList* list, std::size_t limit, std::vector<Mailbox>& out) {
  if (list == nullptr) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n && out.size() < limit; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      take_list(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), limit, out);
      continue;
    }
    Mailbox m;
    // The parser gives an empty name for a bare address.
    if (const char* name = internet_address_get_name(a); name != nullptr && *name != '\0')
      m.name = name;
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      if (addr != nullptr && *addr != '\0') m.address = addr;
    }
    out.push_back(std::move(m));
  }
}

}  // namespace header_block_detail

std::optional<Parsed> parse(std::string_view block, std::size_t limit) {
  using namespace header_block_detail;
  const orvel_mail::gmime::Message read = orvel_mail::gmime::read_message(block);
  if (!read) return std::nullopt;
  GMimeMessage* message = read.get();
  Parsed out;
  if (const char* s = g_mime_message_get_subject(message)) out.subject = s;
  take_list(g_mime_message_get_from(message), limit, out.from);
  take_list(g_mime_message_get_to(message), limit, out.to);
  take_list(g_mime_message_get_cc(message), limit, out.cc);
  take_list(g_mime_message_get_reply_to(message), limit, out.reply_to);
  return out;
}

}  // namespace source_gmail::parts::header_block
