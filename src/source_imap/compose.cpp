// The headers a reply or forward of a stored message needs, read from the
// server: its whole header block handed to the header reader.

#include <string>

#include "source_imap/address.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/mime/header.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

Pending<os::MailHeaders> Imap::reply_headers(std::string_view entry) {
  auto state = co_await lock_state();
  auto where = co_await examined_entry(*this, *state, entry);
  if (!where) co_return Err(std::move(where).error());

  // The whole header block: the reader makes its own cut.
  auto reply = co_await state->wire.query_inner(
      "UID FETCH " + std::to_string(where->uid) +
          " (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])",
      wire::ReplyMode::Plain);
  if (!reply) co_return Err(std::move(reply).error());
  for (const wire::Data& d : reply->data) {
    if (d.kind != wire::Data::Kind::Fetch) continue;
    const wire::FetchItem* uid = nullptr;
    bool flags = false;
    for (const wire::FetchItem& item : d.items) {
      if (item.name == "UID" && uid == nullptr) uid = &item;
      if (item.name == "FLAGS") flags = true;
    }
    if (uid == nullptr || !flags || decimal_u32(uid->value.text) != where->uid) continue;
    auto changes =
        mime::header(trusted_domain(), account, where->folder_id, where->uidvalidity, d.items);
    if (!changes) co_return Err(std::move(changes).error());
    for (os::Change& c : *changes) {
      if (auto* h = std::get_if<os::Change::Headers>(&c.v)) co_return std::move(h->headers);
    }
  }
  co_return Err(SourceError(SourceError::Gone{}));
}

}  // namespace source_imap
