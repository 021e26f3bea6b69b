#include "source_imap/folders.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {

namespace asio = boost::asio;
using orvel_source::CollectionRole;

namespace {

int base64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;  // modified UTF-7 writes "," for "/"
  return -1;
}

// The UTF-8 of one shift sequence's base64 text; none when it holds a
// character outside the alphabet or its units are not valid UTF-16.
std::optional<std::string> shifted(std::string_view text) {
  std::vector<uint16_t> units;
  uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6 | static_cast<uint32_t>(v)) & 0x3FFFFF;
    held += 6;
    if (held >= 16) {
      held -= 16;
      units.push_back(static_cast<uint16_t>(bits >> held));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      orvel_text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      orvel_text::append_utf8(out, u);
    }
  }
  return out;
}

std::string decode_mutf7(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] != '&') {
      out.push_back(name[i++]);
      continue;
    }
    const std::size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) {
      out.append(name.substr(i));
      break;
    }
    if (end == i + 1) {
      out.push_back('&');
    } else if (auto text = shifted(name.substr(i + 1, end - i - 1))) {
      out += *text;
    } else {
      out.append(name.substr(i, end + 1 - i));
    }
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string folder_display(std::string_view name, std::optional<char> delimiter) {
  std::string decoded = decode_mutf7(name);
  if (!delimiter || *delimiter == '/') return decoded;
  std::string out;
  out.reserve(decoded.size());
  for (const char c : decoded) {
    if (c == '/') {
      out += "\xE2\x88\x95";  // U+2215 DIVISION SLASH
    } else if (c == *delimiter) {
      out.push_back('/');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::pair<CollectionRole, bool> folder_role(std::string_view name, std::span<const std::string> attributes,
                                            bool gmail) {
  if (orvel_text::ascii_iequals(name, "inbox")) return {CollectionRole::Inbox, false};
  if (attributes.empty()) return {CollectionRole::Custom, false};
  const auto has = [&](std::string_view a) { return std::find(attributes.begin(), attributes.end(), a) != attributes.end(); };
  if (has("\\trash")) return {CollectionRole::Trash, false};
  if (has("\\archive")) return {CollectionRole::Archive, false};
  if (has("\\all")) return gmail ? std::pair(CollectionRole::Archive, true) : std::pair(CollectionRole::All, false);
  if (has("\\junk")) return {CollectionRole::Junk, false};
  if (has("\\sent")) return {CollectionRole::Sent, false};
  if (has("\\drafts")) return {CollectionRole::Drafts, false};
  if (has("\\flagged")) return {CollectionRole::Flagged, false};
  if (has("\\important")) return {CollectionRole::Important, false};
  return {CollectionRole::Custom, false};
}

Folders folders_of(std::string_view account, bool gmail, const wire::Reply& reply) {
  Folders out;
  for (const wire::Data& d : reply.data) {
    if (d.kind != wire::Data::Kind::List || d.values.size() < 3) continue;
    std::vector<std::string> attributes;
    for (const wire::Value& a : d.values[0].items) attributes.push_back(orvel_text::ascii_lower(a.text));
    if (std::find(attributes.begin(), attributes.end(), "\\noselect") != attributes.end()) continue;
    const std::string& sent = d.values[2].text;
    const std::string name = orvel_text::ascii_iequals(sent, "INBOX") ? std::string("INBOX") : sent;
    if (!orvel_text::valid_utf8(name)) continue;
    const auto [role, all_mail] = folder_role(name, attributes, gmail);
    const wire::Value& delimiter = d.values[1];
    const std::optional<char> delim =
        delimiter.kind == wire::Value::Kind::String && delimiter.text.size() == 1
            ? std::optional<char>(delimiter.text[0])
            : std::nullopt;
    out.insert_or_assign(folder_id(account, name), Folder{name, folder_display(name, delim), all_mail, role});
  }
  return out;
}

asio::awaitable<SourceResult<Folders>> Imap::list_folders(std::string_view account,
                                                          const wire::Capabilities& capabilities,
                                                          wire::Wire& wire) {
  const bool gmail = gmail_server(capabilities);
  auto body = wire::CommandBody::list("", "*");
  // Neither argument holds a byte a command refuses.
  auto reply = co_await wire.command(std::move(*body));
  if (!reply) co_return orvel_core::Err(std::move(reply).error());
  co_return folders_of(account, gmail, *reply);
}

}  // namespace source_imap
