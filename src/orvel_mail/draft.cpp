#include "orvel_mail/draft.hpp"

#include "orvel_mail/mailbox.hpp"

namespace orvel_mail {

void Draft::import_legacy_quote() {
  quote.clear();
  if (mode == Mode::New) return;
  const std::string_view body = fields.body;
  const auto blank = body.rfind("\n\n");
  if (blank == std::string_view::npos) return;
  const std::string_view tail = body.substr(blank + 2);
  if (tail.empty()) return;
  // The lines of the tail, without their line feed and a carriage return
  // before it; nothing after a final line feed is a line.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < tail.size();) {
    const auto end = tail.find('\n', at);
    std::string_view line = tail.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  constexpr std::string_view kWrote = " wrote:";
  if (lines.size() < 2 || !lines.front().ends_with(kWrote)) return;
  const std::string_view author = lines.front().substr(0, lines.front().size() - kWrote.size());
  if (!mailbox_of(author)) return;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty() || lines[i].front() != '>') return;
  }
  quote = std::string(tail);
}

void json_debug(std::string& out, const Draft& d) {
  using orvel_core::json::debug;
  out += "Draft { action: ";
  debug(out, d.action);
  out += ", server: ";
  debug(out, d.server);
  out += ", other_version: ";
  debug(out, d.other_version);
  out += ", quote: ";
  debug(out, d.quote);
  out += ", from: ";
  debug(out, d.from);
  out += ", id: ";
  debug(out, d.id);
  out += ", account: ";
  debug(out, d.account);
  out += ", revision: ";
  debug(out, d.revision);
  out += ", mode: ";
  debug(out, d.mode);
  out += ", fields: ";
  debug(out, d.fields);
  out += ", thread: ";
  debug(out, d.thread);
  out += ", parent_id: ";
  debug(out, d.parent_id);
  out += ", refs: ";
  debug(out, d.refs);
  out += ", attachments: ";
  debug(out, d.attachments);
  out += " }";
}

}  // namespace orvel_mail
