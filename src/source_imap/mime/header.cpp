#include "source_imap/mime/header.hpp"

#include <utility>

#include "orvel_mail/encoded_words.hpp"
#include "orvel_source/domain.hpp"
#include "orvel_source/headers.hpp"
#include "orvel_source/signals.hpp"
#include "orvel_text/ascii.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/mime/header_block.hpp"
#include "source_imap/mime/header_text.hpp"
#include "source_imap/mime/parts.hpp"

namespace source_imap::mime {

// Named, so that the file can share a compile batch with others.
namespace header_detail {

using orvel_source::Actor;
using orvel_source::Change;
using orvel_source::Part;
using orvel_source::SourceError;
using wire::FetchItem;
using wire::Value;

// The most References and In-Reply-To identifiers kept for replying, and the
// most Bcc addresses.
constexpr std::size_t kReferencesKept = 64;
constexpr std::size_t kBccKept = 100;

const FetchItem* first(std::span<const FetchItem> items, std::string_view name) {
  for (const FetchItem& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

// The header section of the whole message, not a NIL one.
std::string_view raw_header(std::span<const FetchItem> items) {
  for (const FetchItem& item : items)
    if (item.name == "BODY[HEADER]" && item.value.kind != Value::Kind::Nil) return item.value.text;
  return {};
}

bool has_flag(const Value& flags, std::string_view flag) {
  for (const Value& f : flags.items)
    if (orvel_text::ascii_iequals(f.text, flag)) return true;
  return false;
}

Actor actor_of(const Mailbox& m) {
  Actor a;
  a.name = m.name ? *m.name : m.address.value_or("");
  a.address = m.address;
  return a;
}

std::vector<Actor> actors(const std::vector<Mailbox>& list) {
  std::vector<Actor> out;
  out.reserve(list.size());
  for (const Mailbox& m : list) out.push_back(actor_of(m));
  return out;
}

void display_strings(const std::vector<Mailbox>& list, std::size_t limit,
                     std::vector<std::string>& out) {
  for (const Mailbox& m : list) {
    if (out.size() >= limit) return;
    const Actor a = actor_of(m);
    if (auto s = display_address(a.name, a.address)) out.push_back(std::move(*s));
  }
}

Part fallback_part() {
  Part p;
  p.id = "1:text/plain:8bit:utf-8";
  p.mime = "text/plain";
  p.charset = "utf-8";
  p.size = 0;
  p.estimated = true;
  p.downloadable = true;
  return p;
}

}  // namespace header_detail

orvel_core::Result<std::vector<orvel_source::Change>, orvel_source::SourceError> header(
    const std::optional<std::string>& trusted, std::string_view account, std::string_view folder,
    uint32_t uidvalidity, std::span<const wire::FetchItem> items) {
  using namespace header_detail;
  // Flags and identity.
  const FetchItem* uid_item = first(items, "UID");
  const FetchItem* flags_item = first(items, "FLAGS");
  const std::optional<uint32_t> uid = uid_item ? decimal_u32(uid_item->value.text) : std::nullopt;
  if (!uid || flags_item == nullptr || flags_item->value.kind != Value::Kind::List)
    return orvel_core::Err(SourceError(SourceError::Protocol{}));
  const std::string entry = entry_id(folder, uidvalidity, *uid);

  // The header bytes, bounded and made text, then read by the parser; the
  // raw field list serves whatever the parser cannot read.
  HeaderText text = header_text(raw_header(items));
  if (std::optional<std::string> joined = orvel_mail::join_encoded_words(text.text))
    text.text = std::move(*joined);
  const std::optional<HeaderBlock> parsed = read_header_block(text.text);
  const HeaderBlock empty;
  const HeaderBlock& block = parsed ? *parsed : empty;
  const orvel_source::HeaderFields fields = orvel_source::header_fields(text.text);
  std::optional<std::string_view> reason;
  if (!parsed)
    reason = kUnreadableHeader;
  else if (text.cut)
    reason = kHeaderTooLarge;

  std::optional<int64_t> internal_ms;
  if (const FetchItem* d = first(items, "INTERNALDATE"))
    internal_ms = internal_date_ms(d->value.text);
  const int64_t time = message_time(internal_ms, block.date_seconds);

  Threading thread = threading(account, entry, block.references, block.in_reply_to,
                               block.message_id, block.subject);

  if (encrypted(content_type(fields)) && !reason) reason = kEncrypted;

  std::vector<Part> part_list;
  bool structure_read = false;
  if (const FetchItem* s = first(items, "BODYSTRUCTURE"))
    structure_read = parts(s->value, "", part_list).has_value();
  if (!structure_read) {
    part_list.assign(1, fallback_part());
    if (!reason) reason = kUnreadableStructure;
  }

  orvel_source::Conversation conversation;
  conversation.id = thread.conversation;
  conversation.title = block.subject.value_or("(no subject)");
  conversation.category = "People";
  conversation.last_ms = time;

  orvel_source::Entry e;
  e.id = entry;
  e.conversation = thread.conversation;
  e.author = block.from.empty() ? Actor{"Unknown", std::nullopt} : actor_of(block.from.front());
  e.to = actors(block.to);
  e.cc = actors(block.cc);
  e.boxes.emplace_back(folder);
  e.parts = std::move(part_list);
  if (const FetchItem* size = first(items, "RFC822.SIZE"))
    e.size_estimate = decimal_u32(size->value.text);
  e.date_ms = time;
  e.unread = !has_flag(flags_item->value, "\\Seen");
  e.starred = has_flag(flags_item->value, "\\Flagged");

  orvel_source::MailHeaders h;
  display_strings(block.bcc, kBccKept, h.bcc);
  h.delivery = orvel_source::delivery_order(fields);
  h.mid = block.message_id.value_or("");
  for (const auto* list : {&block.references, &block.in_reply_to})
    for (const std::string& id : *list)
      if (h.refs.size() < kReferencesKept) h.refs.push_back(id);
  display_strings(block.reply_to, block.reply_to.size(), h.reply_to);
  h.subject = block.subject.value_or("");
  h.unsub = list_unsubscribe(fields);
  if (trusted) {
    std::vector<std::string_view> results;
    for (const auto& [name, value] : fields)
      if (orvel_text::ascii_iequals(name, "Authentication-Results")) results.push_back(value);
    const std::string from =
        block.from.empty() ? std::string() : block.from.front().address.value_or(std::string());
    // Only a service under the account's own provider domain is believed.
    const orvel_source::domain::Trust trust = [&](std::string_view authserv_id) {
      const std::optional<std::string> domain = orvel_source::domain::registrable(authserv_id);
      return domain && *domain == *trusted;
    };
    h.auth = orvel_source::domain::authenticated(results, from, trust);
  }
  h.signals = orvel_source::Signals::read(fields);
  h.unsub_post = one_click(fields);

  std::vector<Change> out;
  out.reserve(5);
  out.emplace_back(Change::Conversation{std::move(conversation)});
  out.emplace_back(Change::Entry{std::move(e)});
  out.emplace_back(Change::Headers{entry, std::move(h)});
  out.emplace_back(Change::Link{thread.conversation, std::move(thread.aliases)});
  if (reason) out.emplace_back(Change::Problem{entry, std::string(*reason)});
  return out;
}

}  // namespace source_imap::mime
