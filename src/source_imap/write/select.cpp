#include "source_imap/write/select.hpp"

#include <algorithm>
#include <array>

#include "orvel_text/ascii.hpp"

namespace source_imap::write {

using orvel_core::Err;
using orvel_source::SourceError;

namespace {

constexpr std::array<std::string_view, 6> kSystemFlags = {"\\Answered", "\\Flagged", "\\Deleted",
                                                          "\\Seen",     "\\Draft",   "\\Recent"};

bool system_flag(std::string_view flag) {
  return std::any_of(kSystemFlags.begin(), kSystemFlags.end(),
                     [&](std::string_view s) { return orvel_text::ascii_iequals(s, flag); });
}

bool same_flag(std::string_view listed, std::string_view flag) {
  if (system_flag(flag)) return orvel_text::ascii_iequals(listed, flag);
  return listed == flag;
}

bool has_code(const wire::Reply& reply, std::string_view name) {
  return std::any_of(reply.codes.begin(), reply.codes.end(),
                     [&](const wire::Code& c) { return c.name == name; });
}

}  // namespace

Pending<wire::Reply> select(wire::Wire& wire, std::string_view mailbox) {
  auto body = wire::CommandBody::select(mailbox);
  if (!body) co_return Err(SourceError(SourceError::Protocol{}));
  co_return co_await wire.command(std::move(*body));
}

bool writable(const wire::Reply& selected) noexcept {
  return has_code(selected, "READ-WRITE") && !has_code(selected, "READ-ONLY") &&
         !has_code(selected, "UIDNOTSTICKY");
}

bool permanent(const wire::Reply& selected, std::string_view flag) {
  if (flag == "\\*") return false;
  for (const wire::Code& code : selected.codes) {
    if (code.name != "PERMANENTFLAGS") continue;
    std::string_view text = code.text;
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    text = text.substr(open + 1, close - open - 1);
    while (!text.empty()) {
      const std::size_t space = text.find(' ');
      const std::string_view listed = text.substr(0, space);
      if (!listed.empty() && listed != "\\*" && same_flag(listed, flag)) return true;
      if (space == std::string_view::npos) break;
      text.remove_prefix(space + 1);
    }
  }
  return false;
}

bool announced(const wire::Capabilities& capabilities, std::string_view name) noexcept {
  return std::any_of(capabilities.begin(), capabilities.end(), [&](const std::string& c) { return c == name; });
}

std::optional<uint64_t> first_uidvalidity(const wire::Reply& selected) {
  for (const wire::Code& code : selected.codes) {
    if (code.name == "UIDVALIDITY") return code.number();
  }
  return std::nullopt;
}

Pending<wire::Reply> open_for_write(wire::Wire& wire, std::string_view mailbox, uint32_t uidvalidity) {
  auto selected = co_await select(wire, mailbox);
  if (!selected) co_return Err(std::move(selected).error());
  const auto now = first_uidvalidity(*selected);
  if (!now) co_return Err(SourceError(SourceError::Protocol{}));
  if (*now != uidvalidity) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));
  if (!writable(*selected)) co_return Err(SourceError(SourceError::Unsupported{}));
  co_return std::move(*selected);
}

}  // namespace source_imap::write
