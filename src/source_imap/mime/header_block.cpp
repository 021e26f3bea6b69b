// The MIME parser's reading of a fetched header block. The parser is set up
// once per process; each block is read from its own memory stream.
#include "source_imap/mime/header_block.hpp"

#include <gmime/gmime.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "orvel_mail/gmime_message.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace source_imap::mime {

// Named, so that the file can share a compile batch with others.
namespace header_block_detail {

std::string lossy(const char* text) {
  std::string out;
  orvel_text::append_lossy_utf8(out, text);
  return out;
}

void take_list(InternetAddressList* list, std::vector<Mailbox>& out) {
  if (list == nullptr) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      take_list(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
      continue;
    }
    Mailbox m;
    // The parser gives an empty name for a bare address.
    if (const char* name = internet_address_get_name(a); name != nullptr && *name != '\0')
      m.name = lossy(name);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      if (addr != nullptr && *addr != '\0') m.address = lossy(addr);
    }
    out.push_back(std::move(m));
  }
}

// The identifiers of a raw In-Reply-To or References value, as the parser
// reads them.
std::vector<std::string> parsed_references(const char* raw) {
  std::vector<std::string> out;
  GMimeReferences* refs = g_mime_references_parse(nullptr, raw);
  if (refs == nullptr) return out;
  const int n = g_mime_references_length(refs);
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (const char* id = g_mime_references_get_message_id(refs, i)) out.push_back(lossy(id));
  }
  g_mime_references_free(refs);
  return out;
}

// The identifiers of the first field `name`, read from its raw value.
std::vector<std::string> identifiers(GMimeMessage* message, const char* name) {
  std::vector<std::string> out;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
  const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
  if (raw == nullptr) return out;
  return parsed_references(raw);
}

// The fields read from the parser's message, lower case.
constexpr std::array<std::string_view, 10> kRead = {
    "subject", "date", "from", "to", "cc", "bcc", "reply-to", "message-id", "in-reply-to", "references"};

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool read_here(std::string_view name) {
  for (const std::string_view r : kRead)
    if (orvel_text::ascii_iequals(name, r)) return true;
  return false;
}

// A line without its end: LF or CRLF, and no other CR in it.
bool plain_line(std::string_view line, std::string_view& body) {
  if (line.empty() || line.back() != '\n') return false;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) return false;
  body = line;
  return true;
}


bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded base64 with no stray bits, appended to `out`.
bool plain_base64(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t digits = text.size() - pad;
  uint32_t bits = 0;
  int have = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = base64_digit(text[k]);
    if (d < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(d);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xff));
    }
  }
  return (bits & ((1u << have) - 1)) == 0;
}

// One encoded word of the UTF-8 charset, Q or B, as a whole token: its text
// appended to `out` when it decodes to UTF-8 text of no control character,
// no white space at either end and no two spaces together.
bool plain_encoded_word(std::string_view token, std::string& out) {
  constexpr std::string_view kQ = "=?utf-8?q?", kB = "=?utf-8?b?";
  if (token.size() < kQ.size() + 2 || !token.ends_with("?=")) return false;
  const std::string_view head = token.substr(0, kQ.size());
  const std::string_view text = token.substr(kQ.size(), token.size() - kQ.size() - 2);
  if (text.empty() || text.find('?') != std::string_view::npos) return false;
  std::string bytes;
  if (orvel_text::ascii_iequals(head, kQ)) {
    for (std::size_t k = 0; k < text.size(); ++k) {
      const char c = text[k];
      if (c == '=') {
        if (k + 2 >= text.size()) return false;
        const int hi = hex_digit(text[k + 1]), lo = hex_digit(text[k + 2]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        k += 2;
      } else if (c == '_') {
        bytes.push_back(' ');
      } else if (alnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
        bytes.push_back(c);
      } else {
        return false;
      }
    }
  } else if (orvel_text::ascii_iequals(head, kB)) {
    if (!plain_base64(text, bytes)) return false;
  } else {
    return false;
  }
  if (bytes.empty() || !orvel_text::valid_utf8(bytes) || bytes.front() == ' ' || bytes.back() == ' ' ||
      bytes.find("  ") != std::string::npos)
    return false;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  out += bytes;
  return true;
}


// Tokens apart by single spaces, each either printable ASCII with no
// "=?" in it that `word` accepts, or a plain encoded word (not two of them
// side by side), appended to `out` with encoded words decoded.
template <class Word>
bool plain_words(std::string_view v, std::string& out, Word word) {
  if (v.empty() || v.front() == ' ' || v.back() == ' ' || v.find("  ") != std::string_view::npos) return false;
  bool encoded_before = false;
  std::size_t at = 0;
  for (;;) {
    std::size_t space = v.find(' ', at);
    if (space == std::string_view::npos) space = v.size();
    const std::string_view token = v.substr(at, space - at);
    if (token.starts_with("=?")) {
      if (encoded_before || !plain_encoded_word(token, out)) return false;
      encoded_before = true;
    } else {
      if (token.find("=?") != std::string_view::npos) return false;
      for (const char c : token)
        if (c < 0x21 || c > 0x7e || !word(c)) return false;
      out += token;
      encoded_before = false;
    }
    if (space == v.size()) return true;
    out += ' ';
    at = space + 1;
  }
}

bool plain_subject(std::string_view v, std::string& out) {
  return plain_words(v, out, [](char) { return true; });
}

// Labels of letters and digits with inner hyphens, joined by single dots; no
// label in the ASCII form of an international name.
bool plain_domain(std::string_view d) {
  if (d.empty()) return false;
  std::size_t at = 0;
  while (at <= d.size()) {
    std::size_t dot = d.find('.', at);
    if (dot == std::string_view::npos) dot = d.size();
    const std::string_view label = d.substr(at, dot - at);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!alnum(c) && c != '-') return false;
    if (label.size() >= 4 && orvel_text::ascii_iequals(label.substr(0, 4), "xn--")) return false;
    at = dot + 1;
  }
  return true;
}

// Words of letters, digits, "_", "+" and "-" joined by single dots.
bool plain_local(std::string_view l) {
  if (l.empty() || l.front() == '.' || l.back() == '.' || l.find("..") != std::string_view::npos) return false;
  for (const char c : l)
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

bool plain_address(std::string_view a) {
  const std::size_t at = a.find('@');
  return at != std::string_view::npos && plain_local(a.substr(0, at)) && plain_domain(a.substr(at + 1));
}

// "address" or "Name Words <address>", joined by ", "; none for anything else.
bool plain_mailboxes(std::string_view v, std::vector<Mailbox>& out) {
  std::size_t at = 0;
  for (;;) {
    std::size_t comma = v.find(',', at);
    if (comma == std::string_view::npos) comma = v.size();
    const std::string_view item = v.substr(at, comma - at);
    if (item.empty()) return false;
    Mailbox m;
    if (item.back() == '>') {
      const std::size_t open = item.find('<');
      if (open == std::string_view::npos || open < 2 || item[open - 1] != ' ') return false;
      const std::string_view name = item.substr(0, open - 1);
      const std::string_view address = item.substr(open + 1, item.size() - open - 2);
      if (!plain_address(address)) return false;
      std::string decoded;
      if (!plain_words(name, decoded, alnum)) return false;
      m.name = std::move(decoded);
      m.address = std::string(address);
    } else {
      if (!plain_address(item)) return false;
      m.address = std::string(item);
    }
    out.push_back(std::move(m));
    if (comma == v.size()) return true;
    if (comma + 1 >= v.size() || v[comma + 1] != ' ') return false;
    at = comma + 2;
  }
}

// `n` digits at `at`.
std::optional<int> number_at(std::string_view v, std::size_t at, std::size_t n) {
  if (at + n > v.size()) return std::nullopt;
  int out = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    if (v[k] < '0' || v[k] > '9') return std::nullopt;
    out = out * 10 + (v[k] - '0');
  }
  return out;
}

// "Www, D Mmm YYYY HH:MM:SS +ZZZZ" (the day name and its comma may be left
// out, the day may take two digits) in seconds since 1970.
std::optional<int64_t> plain_date(std::string_view v) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (v.size() > 5 && v[3] == ',' && v[4] == ' ') {
    bool day_name = false;
    for (const std::string_view d : kDays) day_name = day_name || v.substr(0, 3) == d;
    if (!day_name) return std::nullopt;
    v.remove_prefix(5);
  }
  const std::size_t day_len = v.size() > 1 && v[1] == ' ' ? 1 : 2;
  const std::optional<int> day = number_at(v, 0, day_len);
  if (!day || v.size() != day_len + 24) return std::nullopt;
  const std::string_view rest = v.substr(day_len);
  // " Mmm YYYY HH:MM:SS +ZZZZ"
  if (rest[0] != ' ' || rest[4] != ' ' || rest[9] != ' ' || rest[12] != ':' || rest[15] != ':' || rest[18] != ' ' ||
      (rest[19] != '+' && rest[19] != '-'))
    return std::nullopt;
  unsigned month = 0;
  for (unsigned m = 0; m < kMonths.size(); ++m)
    if (rest.substr(1, 3) == kMonths[m]) month = m + 1;
  const auto year = number_at(rest, 5, 4), hour = number_at(rest, 10, 2), minute = number_at(rest, 13, 2),
             second = number_at(rest, 16, 2), zone_h = number_at(rest, 20, 2), zone_m = number_at(rest, 22, 2);
  if (month == 0 || !year || !hour || !minute || !second || !zone_h || !zone_m || *year < 1970 || *hour > 23 ||
      *minute > 59 || *second > 59 || *zone_h > 14 || *zone_m > 59 || *day == 0)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const int64_t zone = (int64_t{*zone_h} * 3600 + int64_t{*zone_m} * 60) * (rest[19] == '-' ? -1 : 1);
  return int64_t{std::chrono::sys_days(date).time_since_epoch().count()} * 86400 + int64_t{*hour} * 3600 +
         int64_t{*minute} * 60 + *second - zone;
}


// "<local@domain>" of plain words.
std::optional<std::string> plain_message_id(std::string_view v) {
  if (v.size() < 3 || v.front() != '<' || v.back() != '>') return std::nullopt;
  const std::string_view id = v.substr(1, v.size() - 2);
  if (!plain_address(id)) return std::nullopt;
  return std::string(id);
}

std::vector<std::string> references_of(std::string_view raw) {
  orvel_mail::gmime::ready();
  const std::string text(raw);
  return parsed_references(text.c_str());
}

}  // namespace header_block_detail

std::optional<HeaderBlock> read_plain_header_block(std::string_view block) {
  using namespace header_block_detail;
  if (block.find('\0') != std::string_view::npos) return std::nullopt;
  HeaderBlock out;
  unsigned seen = 0;
  std::size_t at = 0;
  while (at < block.size()) {
    const std::size_t start = at;
    std::size_t end = block.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
    std::string_view body;
    if (!plain_line(block.substr(start, end - start), body)) return std::nullopt;
    if (body.empty()) {
      if (end != block.size() || start == 0) return std::nullopt;
      break;
    }
    std::size_t colon = 0;
    while (colon < body.size() && name_char(body[colon])) ++colon;
    if (colon == 0 || colon == body.size() || body[colon] != ':') return std::nullopt;
    bool folded = false;
    while (end < block.size() && (block[end] == ' ' || block[end] == '\t')) {
      const std::size_t next = block.find('\n', end);
      std::string_view more;
      if (next == std::string_view::npos || !plain_line(block.substr(end, next + 1 - end), more) ||
          more.find_first_not_of(" \t") == std::string_view::npos)
        return std::nullopt;
      end = next + 1;
      folded = true;
    }
    at = end;
    const std::string_view name = body.substr(0, colon);
    std::size_t which = kRead.size();
    for (std::size_t k = 0; k < kRead.size(); ++k)
      if (orvel_text::ascii_iequals(name, kRead[k])) which = k;
    if (which == kRead.size()) continue;
    if ((seen & (1u << which)) != 0) return std::nullopt;
    seen |= 1u << which;
    if (which >= 8) {  // In-Reply-To, References: the identifiers of the raw value
      std::string_view raw = block.substr(start + colon + 1, end - start - colon - 1);
      while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
      (which == 8 ? out.in_reply_to : out.references) = references_of(raw);
      continue;
    }
    if (folded) return std::nullopt;
    std::string_view value = body.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    switch (which) {
      case 0:
        out.subject.emplace();
        if (!plain_subject(value, *out.subject)) return std::nullopt;
        break;
      case 1:
        out.date_seconds = plain_date(value);
        if (!out.date_seconds) return std::nullopt;
        break;
      case 7:
        out.message_id = plain_message_id(value);
        if (!out.message_id) return std::nullopt;
        break;
      default: {
        std::vector<Mailbox>* lists[] = {&out.from, &out.to, &out.cc, &out.bcc, &out.reply_to};
        if (!plain_mailboxes(value, *lists[which - 2])) return std::nullopt;
      }
    }
  }
  if (at == 0) return std::nullopt;
  return out;
}

std::optional<std::string> parser_lines(std::string_view block) {
  using namespace header_block_detail;
  // The parser reads C strings in places: a block with a NUL goes whole.
  if (block.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  bool dropped = false;
  bool first = true;
  std::size_t at = 0;
  while (at < block.size()) {
    // One field: its first line and the folded lines after it.
    const std::size_t start = at;
    std::size_t end = block.find('\n', at);
    if (end == std::string_view::npos) break;
    ++end;
    std::string_view body;
    if (!plain_line(block.substr(start, end - start), body)) break;
    std::size_t colon = 0;
    while (colon < body.size() && name_char(body[colon])) ++colon;
    if (colon == 0 || colon == body.size() || body[colon] != ':') break;
    bool plain = true;
    while (end < block.size() && (block[end] == ' ' || block[end] == '\t')) {
      const std::size_t next = block.find('\n', end);
      std::string_view folded;
      if (next == std::string_view::npos || !plain_line(block.substr(end, next + 1 - end), folded) ||
          folded.find_first_not_of(" \t") == std::string_view::npos) {
        plain = false;
        break;
      }
      end = next + 1;
    }
    if (!plain) break;
    if (first || read_here(body.substr(0, colon))) {
      out.append(block.substr(start, end - start));
    } else {
      dropped = true;
    }
    first = false;
    at = end;
  }
  if (!dropped) return std::nullopt;
  out.append(block.substr(at));
  return out;
}

std::optional<HeaderBlock> read_header_block(std::string_view block) {
  using namespace header_block_detail;
  if (std::optional<HeaderBlock> plain = read_plain_header_block(block)) return plain;
  const std::optional<std::string> lines = parser_lines(block);
  return read_whole_header_block(lines ? std::string_view(*lines) : block);
}

std::optional<HeaderBlock> read_whole_header_block(std::string_view block) {
  using namespace header_block_detail;
  const orvel_mail::gmime::Message read = orvel_mail::gmime::read_message(block);
  if (!read) return std::nullopt;
  GMimeMessage* message = read.get();
  HeaderBlock out;
  if (const char* s = g_mime_message_get_subject(message)) out.subject = lossy(s);
  if (GDateTime* d = g_mime_message_get_date(message)) out.date_seconds = g_date_time_to_unix(d);
  take_list(g_mime_message_get_from(message), out.from);
  take_list(g_mime_message_get_to(message), out.to);
  take_list(g_mime_message_get_cc(message), out.cc);
  take_list(g_mime_message_get_bcc(message), out.bcc);
  take_list(g_mime_message_get_reply_to(message), out.reply_to);
  if (const char* id = g_mime_message_get_message_id(message)) out.message_id = lossy(id);
  out.in_reply_to = identifiers(message, "In-Reply-To");
  out.references = identifiers(message, "References");
  return out;
}

}  // namespace source_imap::mime
