#include "source_imap/wire/command.hpp"

#include "orvel_text/ascii.hpp"
#include "source_imap/wire/chars.hpp"

namespace source_imap::wire {

namespace {

void add(std::vector<CommandBody::Piece>& pieces, std::string_view text) {
  if (pieces.empty() || pieces.back().literal) pieces.push_back({});
  pieces.back().bytes.append(text);
}

std::string_view name_of(CommandBody::Kind kind) {
  using K = CommandBody::Kind;
  switch (kind) {
    case K::Capability: return "CAPABILITY";
    case K::Starttls: return "STARTTLS";
    case K::Login: return "LOGIN";
    case K::Noop: return "NOOP";
    case K::Logout: return "LOGOUT";
    case K::Select: return "SELECT";
    case K::Examine: return "EXAMINE";
    case K::List: return "LIST";
    case K::Status: return "STATUS";
    case K::Search: return "SEARCH";
    case K::Fetch: return "FETCH";
    case K::Store: return "STORE";
    case K::Copy: return "COPY";
    case K::Move: return "MOVE";
    case K::Append: return "APPEND";
    case K::Expunge: return "EXPUNGE";
    case K::Enable: return "ENABLE";
    case K::Create: return "CREATE";
  }
  return "NOOP";
}

CommandBody start(CommandBody::Kind kind, bool uid) {
  CommandBody body;
  body.kind = kind;
  body.uid = uid;
  add(body.pieces, uid ? "UID " : "");
  add(body.pieces, name_of(kind));
  return body;
}

std::optional<CommandBody> with_mailbox(CommandBody::Kind kind, std::string_view mailbox) {
  CommandBody body = start(kind, false);
  add(body.pieces, " ");
  if (!append_astring(body.pieces, mailbox)) return std::nullopt;
  return body;
}

// One argument of a command written as text: a quoted string, a balanced
// parenthesized group, or a run of other printable bytes. Literals are refused.
std::size_t argument_end(std::string_view s, std::size_t i) {
  int depth = 0;
  const std::size_t start = i;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
        if (i < s.size() && (s[i] == '\r' || s[i] == '\n' || s[i] == '\0')) return std::string_view::npos;
      }
      if (i >= s.size()) return std::string_view::npos;
      ++i;
      continue;
    }
    if (c == '{' || c < 0x20 || c == 0x7f) return std::string_view::npos;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return std::string_view::npos;
    if (c == ' ' && depth == 0) break;
    ++i;
  }
  if (depth != 0 || i == start) return std::string_view::npos;
  return i;
}

}  // namespace

CommandBody::~CommandBody() {
  if (!secret) return;
  for (Piece& p : pieces) orvel_core::wipe_bytes(p.bytes.data(), p.bytes.size());
}

bool append_astring(std::vector<CommandBody::Piece>& pieces, std::string_view s) {
  bool atom = !s.empty();
  bool seven_bit = true;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == 0) return false;
    atom = atom && astring_char(c);
    seven_bit = seven_bit && c >= 0x20 && c < 0x7f;
  }
  if (atom) {
    add(pieces, s);
  } else if (seven_bit) {
    // Sized once and wiped after, so no stray copy of a password is left
    // in freed memory.
    std::string q;
    q.reserve(2 * s.size() + 2);
    q.push_back('"');
    for (char c : s) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    q.push_back('"');
    add(pieces, q);
    orvel_core::wipe_bytes(q.data(), q.size());
  } else {
    pieces.push_back({std::string(s), true});
  }
  return true;
}

CommandBody CommandBody::plain(Kind kind, bool uid, std::string_view words) {
  CommandBody body = start(kind, uid);
  if (!words.empty()) {
    add(body.pieces, " ");
    add(body.pieces, words);
  }
  return body;
}

std::optional<CommandBody> CommandBody::login(std::string_view user, const orvel_core::SecretText& password) {
  CommandBody body = start(Kind::Login, false);
  body.secret = true;
  body.pieces.back().bytes.reserve(16 + 2 * (user.size() + password.size()));
  add(body.pieces, " ");
  if (!append_astring(body.pieces, user)) return std::nullopt;
  add(body.pieces, " ");
  if (!append_astring(body.pieces, password.expose())) return std::nullopt;
  return body;
}

std::optional<CommandBody> CommandBody::examine(std::string_view mailbox) { return with_mailbox(Kind::Examine, mailbox); }
std::optional<CommandBody> CommandBody::select(std::string_view mailbox) { return with_mailbox(Kind::Select, mailbox); }
std::optional<CommandBody> CommandBody::create(std::string_view mailbox) { return with_mailbox(Kind::Create, mailbox); }

std::optional<CommandBody> CommandBody::status(std::string_view mailbox, std::string_view items) {
  auto body = with_mailbox(Kind::Status, mailbox);
  if (!body) return std::nullopt;
  add(body->pieces, " ");
  add(body->pieces, items);
  return body;
}

std::optional<CommandBody> CommandBody::list(std::string_view reference, std::string_view pattern) {
  CommandBody body = start(Kind::List, false);
  add(body.pieces, " ");
  if (reference.empty()) {
    add(body.pieces, "\"\"");
  } else if (!append_astring(body.pieces, reference)) {
    return std::nullopt;
  }
  add(body.pieces, " ");
  if (pattern.find_first_of("\r\n", 0) != std::string_view::npos || pattern.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Wildcards stay bare so the server reads them as wildcards.
  bool bare = !pattern.empty();
  for (char c : pattern) bare = bare && (astring_char(static_cast<unsigned char>(c)) || c == '*' || c == '%');
  if (bare) {
    add(body.pieces, pattern);
  } else if (!append_astring(body.pieces, pattern)) {
    return std::nullopt;
  }
  return body;
}

std::optional<CommandBody> CommandBody::transfer(Kind kind, bool uid, std::string_view set, std::string_view mailbox) {
  CommandBody body = start(kind, uid);
  add(body.pieces, " ");
  add(body.pieces, set);
  add(body.pieces, " ");
  if (!append_astring(body.pieces, mailbox)) return std::nullopt;
  return body;
}

std::optional<CommandBody> CommandBody::append(std::string_view mailbox, std::string_view flags,
                                               std::string_view message) {
  auto body = with_mailbox(Kind::Append, mailbox);
  if (!body) return std::nullopt;
  if (!flags.empty()) {
    add(body->pieces, " (");
    add(body->pieces, flags);
    add(body->pieces, ")");
  }
  add(body->pieces, " ");
  body->pieces.push_back({std::string(message), true});
  return body;
}

std::string CommandBody::text(std::string_view tag) const {
  std::string out(tag);
  out.push_back(' ');
  for (const Piece& p : pieces) {
    if (p.literal) out += "{" + std::to_string(p.bytes.size()) + "}\r\n";
    out += p.bytes;
  }
  out += "\r\n";
  return out;
}

std::optional<CommandBody> decode_query(std::string_view line) {
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return std::nullopt;
  line.remove_suffix(2);
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t end = argument_end(line, i);
    if (end == std::string_view::npos) return std::nullopt;
    words.push_back(line.substr(i, end - i));
    i = end;
    if (i < line.size()) {
      ++i;  // one space between arguments
      if (i == line.size()) return std::nullopt;
    }
  }
  if (words.size() < 2) return std::nullopt;
  for (char c : words[0]) {
    if (!tag_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::size_t at = 1;
  const bool uid = orvel_text::ascii_iequals(words[at], "UID");
  if (uid) ++at;
  if (at >= words.size()) return std::nullopt;
  const std::string_view verb = words[at++];
  const std::size_t args = words.size() - at;
  CommandBody::Kind kind;
  if (!uid && orvel_text::ascii_iequals(verb, "LIST") && args >= 2) {
    kind = CommandBody::Kind::List;
  } else if (uid && orvel_text::ascii_iequals(verb, "SEARCH") && args >= 1) {
    kind = CommandBody::Kind::Search;
  } else if (orvel_text::ascii_iequals(verb, "FETCH") && args >= 2) {
    kind = CommandBody::Kind::Fetch;
  } else {
    return std::nullopt;
  }
  std::string rest;
  for (std::size_t k = at; k < words.size(); ++k) {
    if (!rest.empty()) rest.push_back(' ');
    rest.append(words[k]);
  }
  return CommandBody::plain(kind, uid, rest);
}

}  // namespace source_imap::wire
