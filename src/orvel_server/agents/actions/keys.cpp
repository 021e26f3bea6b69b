#include "orvel_server/agents/actions/keys.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "orvel_core/json/source.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::actions {

namespace {

// The application's own keys and what it uses each for.
constexpr std::pair<std::string_view, std::string_view> kOwn[] = {
    {"1", "a short reply"},
    {"2", "a short reply"},
    {"3", "a short reply"},
    {"a", "Reply all"},
    {"b", "Remind me"},
    {"h", "Remind me"},
    {"c", "New message"},
    {"d", "answering an invitation"},
    {"m", "answering an invitation"},
    {"y", "answering an invitation"},
    {"e", "Mark done"},
    {"f", "Forward"},
    {"g", "going to a place (G then a letter)"},
    {"i", "Message details"},
    {"j", "Next"},
    {"k", "Previous"},
    {"l", "Label"},
    {"n", "Next message"},
    {"o", "Open"},
    {"p", "Previous message"},
    {"q", "Quoted text"},
    {"r", "Reply"},
    {"s", "Star"},
    {"u", "Read or unread"},
    {"v", "Move"},
    {"x", "Select"},
    {"z", "Undo"},
    {"shift+c", "copying the sender's address"},
    {"shift+e", "Back to the inbox"},
    {"shift+j", "selecting more"},
    {"shift+k", "selecting more"},
    {"shift+l", "the newest message"},
    {"shift+n", "the first new message"},
    {"shift+u", "Read or unread"},
    {"shift+z", "Redo"},
    {"cmd+shift+3", "the computer's screenshots"},
    {"cmd+shift+4", "the computer's screenshots"},
    {"cmd+shift+5", "the computer's screenshots"},
    {"cmd+shift+c", "Add Cc and Bcc"},
    {"cmd+shift+n", "Check for new mail"},
    {"cmd+shift+z", "Redo"},
};

constexpr std::string_view kMalformed =
    ": An action's key is a letter or digit, alone or with Shift or Ctrl+Shift (\"t\", \"shift+t\", \"ctrl+shift+t\").";
constexpr std::string_view kCommandAlone = ": Ctrl with a key is the menus'; use Ctrl+Shift, Shift or the key alone.";

// Full lower-casing: one character maps to two.
std::string lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = orvel_text::decode(text, i);
    i += d.len;
    if (d.c == U'\u0130') {
      out += "i\u0307";
      continue;
    }
    orvel_text::append_utf8(out, orvel_core::unicode::to_lower(d.c));
  }
  return out;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

orvel_core::Result<std::string, std::string> refuse(std::string_view label, std::string_view rest) {
  std::string out(label);
  out += rest;
  return orvel_core::Err(std::move(out));
}

}  // namespace

std::vector<std::string> key_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view piece =
        orvel_text::trim_white_space(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

std::string shown(std::string_view key) {
  std::string out;
  if (key.starts_with("cmd+shift+")) {
    out = "Ctrl+Shift+";
    key.remove_prefix(10);
  } else if (key.starts_with("shift+")) {
    out = "Shift+";
    key.remove_prefix(6);
  }
  for (const char c : key) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

orvel_core::Result<std::string, std::string> check_key(std::string_view label, std::string_view text,
                                                        const std::vector<KeyHolder>& earlier) {
  std::string normal = lowered(orvel_text::trim_white_space(text));
  normal = replaced(std::move(normal), "⌘", "cmd+");
  normal = replaced(std::move(normal), "⇧", "shift+");
  const auto pieces = key_of(normal);
  if (pieces.empty()) return refuse(label, kMalformed);
  const std::string& last = pieces.back();
  if (last.size() != 1 || !((last[0] >= 'a' && last[0] <= 'z') || (last[0] >= '0' && last[0] <= '9')))
    return refuse(label, kMalformed);
  bool shift = false, command = false;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    bool& seen = p == "shift" ? shift : command;
    // Ctrl and ⌘ are one modifier, kept as "cmd".
    const bool modifier = p == "shift" || p == "cmd" || p == "command" || p == "ctrl" || p == "control";
    if (!modifier || seen) return refuse(label, kMalformed);
    seen = true;
  }
  if (command && !shift) return refuse(label, kCommandAlone);
  const std::string key = command ? "cmd+shift+" + last : shift ? "shift+" + last : last;

  const auto own = std::find_if(std::begin(kOwn), std::end(kOwn), [&](const auto& k) { return k.first == key; });
  if (own != std::end(kOwn)) {
    std::string rest = ": " + shown(key) + " is Tovra's own key for ";
    rest += own->second;
    rest += '.';
    return refuse(label, rest);
  }
  for (const KeyHolder& h : earlier) {
    if (h.key != key) continue;
    std::string rest = ": " + shown(key) + " is already the key for ";
    orvel_core::json::append_debug_quoted(rest, h.name);
    rest += '.';
    return refuse(label, rest);
  }
  return key;
}

}  // namespace orvel_server::agents::actions
