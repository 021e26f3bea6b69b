#include "source_gmail/cursor.hpp"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "orvel_text/utf8.hpp"

namespace source_gmail {

namespace {

bool cursor_texts_are_utf8(const Cursor& c) {
  auto ok = [](std::string_view s) { return orvel_text::valid_utf8(s); };
  auto ok_opt = [&](const std::optional<std::string>& s) { return !s || ok(*s); };
  auto ok_ids = [&](const std::vector<Id>& ids) {
    for (const auto& i : ids)
      if (!ok(i.id) || !ok(i.thread_id)) return false;
    return true;
  };
  return std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Cursor::Scan>) {
          return ok(a.generation) && ok(a.base) && ok_opt(a.page);
        } else if constexpr (std::is_same_v<A, Cursor::Chunk>) {
          return ok(a.generation) && ok(a.base) && ok_opt(a.page) && ok_ids(a.ids);
        } else if constexpr (std::is_same_v<A, Cursor::History>) {
          return ok(a.start) && ok_opt(a.page) && (!a.after || ok(a.after->second)) &&
                 ok_opt(a.generation);
        } else if constexpr (std::is_same_v<A, Cursor::Sweep>) {
          return ok(a.generation) && ok(a.head);
        } else {
          for (const auto& l : a.labels)
            if (!ok(l)) return false;
          return ok(a.generation) && ok(a.base) && ok_opt(a.page) && ok_ids(a.fetch);
        }
      },
      c.v);
}

}  // namespace

orvel_core::Result<Cursor, std::string> Cursor::read(std::string_view text) {
  auto r = orvel_core::json::from_text<Cursor>(text);
  if (!r) return orvel_core::Err(r.error().message);
  // A stored skip count is read and forgotten: it changes nothing.
  if (auto* h = std::get_if<History>(&r->v)) h->skip = 0;
  return std::move(*r);
}

std::string new_generation() {
  return boost::uuids::to_string(boost::uuids::random_generator()());
}

std::vector<std::string> relist_labels(const std::set<std::string>& known) {
  static constexpr std::string_view kAlways[] = {"INBOX", "UNREAD", "STARRED", "SENT",
                                                 "DRAFT", "SPAM",   "TRASH",   "IMPORTANT"};
  std::vector<std::string> out;
  out.reserve(known.size() + std::size(kAlways));
  for (const auto& id : known)
    if (id != "CHAT") out.push_back(id);
  for (auto id : kAlways)
    if (!known.contains(std::string(id))) out.emplace_back(id);
  return out;
}

std::string cursor_text(const Cursor& c) {
  return orvel_core::json::to_text(c);
}

orvel_core::Result<orvel_source::PageEnd, orvel_source::SourceError> more(Cursor c) {
  if (!cursor_texts_are_utf8(c))
    return orvel_core::Err(orvel_source::SourceError(orvel_source::SourceError::Protocol{}));
  // The skip count has no meaning any more; every text carries 0.
  if (auto* h = std::get_if<Cursor::History>(&c.v)) h->skip = 0;
  return orvel_source::PageEnd(orvel_source::PageEnd::More{cursor_text(c)});
}

}  // namespace source_gmail
