#include "source_imap/mime/header_text.hpp"

#include "orvel_mail/subject.hpp"
#include "orvel_mail/text_encoding.hpp"
#include "orvel_text/utf8.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap::mime {

std::string utf8_or_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const orvel_text::Decoded d = orvel_text::decode(bytes, i);
    // A lone byte read as U+FFFD begins no valid sequence; a real U+FFFD
    // takes three bytes.
    if (d.c == orvel_text::kReplacement && d.len == 1) {
      orvel_text::append_utf8(out, orvel_mail::text_encoding::windows_1252(static_cast<unsigned char>(bytes[i])));
    } else {
      out.append(bytes.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

HeaderText header_text(std::string_view raw) {
  HeaderText out;
  if (raw.size() > kHeaderLimit) {
    out.cut = true;
    const std::size_t lf = raw.substr(0, kHeaderLimit).rfind('\n');
    raw = raw.substr(0, lf == std::string_view::npos ? kHeaderLimit : lf);
  }
  out.text = utf8_or_1252(raw);
  return out;
}

std::string alias_key(std::string_view account, std::string_view identifier) {
  std::string key(account);
  key += ":t:";
  key += b64(identifier);
  return key;
}

Threading threading(std::string_view account, std::string_view entry, std::span<const std::string> references,
                    std::span<const std::string> in_reply_to, const std::optional<std::string>& message_id,
                    const std::optional<std::string>& subject) {
  Threading out;
  bool full = false;
  const auto add = [&](const std::string& identifier) {
    if (full || identifier.empty() || identifier.size() > kIdentifierLimit) return;
    std::string key = alias_key(account, identifier);
    for (const std::string& k : out.aliases) {
      if (k == key) return;
    }
    out.aliases.push_back(std::move(key));
    full = out.aliases.size() >= kAliasLimit;
  };
  for (const std::string& r : references) add(r);
  for (const std::string& r : in_reply_to) add(r);
  if (message_id) add(*message_id);
  if (out.aliases.empty()) {
    out.conversation = std::string(entry) + ":t";
  } else {
    out.conversation = out.aliases.front();
  }
  if (references.empty() && in_reply_to.empty() && subject) {
    const std::string thread = orvel_mail::thread_subject(*subject);
    if (orvel_text::count_chars(thread) >= 3) {
      std::string key(account);
      key += ":subject:";
      key += orvel_mail::is_reply_subject(*subject) ? "r" : "o";
      key += ":";
      key += thread;
      out.aliases.push_back(std::move(key));
    }
  }
  return out;
}

bool encrypted(std::string_view content_type) {
  const auto has = [&](std::string_view part) { return content_type.find(part) != std::string_view::npos; };
  return has("multipart/encrypted") || (has("pkcs7-mime") && !has("signed-data"));
}

std::optional<std::string> display_address(std::string_view name, const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  if (name == *address) return *address;
  std::string out;
  for (const char c : name) {
    if (c != '"' && c != '<' && c != '>') out.push_back(c);
  }
  out += " <";
  out += *address;
  out += ">";
  return out;
}

}  // namespace source_imap::mime
