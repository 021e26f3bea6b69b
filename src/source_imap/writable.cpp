// The folders an account may file into: every folder that opens for
// writing, with whether it keeps the seen and flagged marks.

#include "source_imap/writable.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace select_reply {

bool has_code(const wire::Reply& reply, std::string_view name) {
  return std::any_of(reply.codes.begin(), reply.codes.end(),
                     [&](const wire::Code& c) { return c.name == name; });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool same_flag(std::string_view listed, std::string_view flag) {
  if (listed.starts_with('\\') && flag.starts_with('\\')) return ascii_iequal(listed, flag);
  return listed == flag;
}

// The flags of a PERMANENTFLAGS code text "PERMANENTFLAGS (\Seen $Label)".
bool lists_flag(std::string_view text, std::string_view flag) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  std::string_view list = text.substr(open + 1, close - open - 1);
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    const std::string_view word = list.substr(0, space);
    if (!word.empty() && word != "\\*" && same_flag(word, flag)) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace select_reply

Pending<wire::Reply> select_mailbox(wire::Wire& wire, std::string_view mailbox) {
  std::optional<wire::CommandBody> body = wire::CommandBody::select(mailbox);
  if (!body) co_return Err(SourceError(SourceError::Protocol{}));
  co_return co_await wire.command(std::move(*body));
}

bool opens_writable(const wire::Reply& reply) noexcept {
  using select_reply::has_code;
  return has_code(reply, "READ-WRITE") && !has_code(reply, "READ-ONLY") && !has_code(reply, "UIDNOTSTICKY");
}

bool keeps_flag(const wire::Reply& reply, std::string_view flag) noexcept {
  if (flag == "\\*") return false;
  return std::any_of(reply.codes.begin(), reply.codes.end(), [&](const wire::Code& c) {
    return c.name == "PERMANENTFLAGS" && select_reply::lists_flag(c.text, flag);
  });
}

Pending<std::vector<os::WritableFolder>> Imap::writable_folders() {
  if (!writable) co_return Err(SourceError(SourceError::Unsupported{}));
  auto state = co_await lock_state();
  std::vector<os::WritableFolder> out;
  // The map's order is the folder ids' byte order.
  for (const auto& [id, folder] : folders) {
    // Without Gmail's extension the \All folder only mirrors the others.
    if (folder.role == os::CollectionRole::All) continue;
    auto reply = co_await select_mailbox(state->wire, folder.name);
    if (!reply) {
      if (std::holds_alternative<SourceError::Refused>(reply.error().v)) continue;
      co_return Err(std::move(reply).error());
    }
    if (!opens_writable(*reply)) continue;
    out.push_back(os::WritableFolder{id, keeps_flag(*reply, "\\Seen"), keeps_flag(*reply, "\\Flagged")});
  }
  // The selected folder is no longer the one a kept plan was made in.
  state->plan.reset();
  co_return out;
}

}  // namespace source_imap
