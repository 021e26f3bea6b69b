// The header of an attached message and the first event of an attached
// calendar, read line by line for a file's description (facts.hpp).

#include "orvel_mail/facts.hpp"

#include <cstdio>
#include <span>

#include "orvel_mail/base64.hpp"
#include "orvel_mail/encoded_words.hpp"
#include "orvel_mail/html_body.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail::facts {

namespace {

using Wide = __int128;

constexpr int64_t kMost = INT64_MAX;
constexpr int64_t kLeast = INT64_MIN;

std::optional<int64_t> narrow(Wide v) {
  if (v > kMost || v < kLeast) return std::nullopt;
  return static_cast<int64_t>(v);
}

Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Wide days_wide(int64_t year, int64_t month, int64_t day) {
  const Wide y = month <= 2 ? Wide(year) - 1 : Wide(year);
  const Wide era = floor_div(y, 400);
  const Wide yoe = y - 400 * era;
  const Wide mp = month <= 2 ? Wide(month) + 9 : Wide(month) - 3;
  const Wide doy = floor_div(153 * mp + 2, 5) + day - 1;
  const Wide doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;
}

// A signed decimal integer: an optional "+" or "-", then one or more digits
// and nothing else; none beyond the 64-bit range.
std::optional<int64_t> integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  Wide v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > Wide(kMost) + 1) return std::nullopt;
  }
  return narrow(negative ? -v : v);
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  orvel_text::append_lossy_utf8(out, bytes);
  return out;
}

std::string_view window(std::string_view bytes) { return bytes.substr(0, std::min(bytes.size(), kFactsWindow)); }

std::string_view trim(std::string_view s) { return orvel_text::trim_white_space(s); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The bytes of a Q-encoded word; none when an "=" escape is not hexadecimal.
std::optional<std::string> q_bytes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && text.size() - i >= 3) {
      const char a = text[i + 1], b = text[i + 2];
      int value;
      if (a == '+') {
        value = orvel_text::hex_value(b);
      } else {
        const int hi = orvel_text::hex_value(a), lo = orvel_text::hex_value(b);
        value = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
      }
      if (value < 0) return std::nullopt;
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One encoded word's text from its three fields; none when it is no word.
std::optional<std::string> word(std::string_view charset, std::string_view encoding, std::string_view text) {
  if (encoding.size() != 1) return std::nullopt;
  std::string bytes;
  if (encoding == "B" || encoding == "b") {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // The first character outside the alphabet ends the word's reading.
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.find_first_not_of(kAlphabet) != std::string_view::npos) return std::nullopt;
    if (!base64::decode(text, false, bytes)) return std::nullopt;
  } else if (encoding == "Q" || encoding == "q") {
    auto q = q_bytes(text);
    if (!q) return std::nullopt;
    bytes = std::move(*q);
  } else {
    return std::nullopt;
  }
  const std::string_view label = charset.substr(0, charset.find('*'));
  return html_body::decode(std::as_bytes(std::span(bytes.data(), bytes.size())), label);
}

// One pass over the text. The searches for the three delimiters of a word
// only move forward, and the "?=" that ends one is remembered, so that text
// full of word starts that never end is read once, not once per start.
std::string decode_scan(std::string_view s) {
  std::string out;
  bool previous_word = false;
  std::size_t pos = 0;
  std::size_t close_from = 0;
  std::size_t close_at = s.find("?=");
  for (;;) {
    const std::size_t open = s.find("=?", pos);
    if (open == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    std::optional<std::string> decoded;
    std::size_t after = 0;
    const std::size_t c1 = s.find('?', open + 2);
    if (c1 != std::string_view::npos) {
      const std::size_t c2 = s.find('?', c1 + 1);
      if (c2 != std::string_view::npos) {
        if (c2 + 1 < close_from || (close_at != std::string_view::npos && close_at < c2 + 1)) {
          close_from = c2 + 1;
          close_at = s.find("?=", close_from);
        }
        const std::size_t close = close_at;
        if (close != std::string_view::npos) {
          decoded = word(s.substr(open + 2, c1 - open - 2), s.substr(c1 + 1, c2 - c1 - 1),
                         s.substr(c2 + 1, close - c2 - 1));
          after = close + 2;
        }
      }
    }
    const std::string_view before = s.substr(pos, open - pos);
    if (decoded) {
      if (!(previous_word && trim(before).empty())) out.append(before);
      out.append(*decoded);
      pos = after;
      previous_word = true;
    } else {
      out.append(s.substr(pos, open + 2 - pos));
      pos = open + 2;
      previous_word = false;
    }
  }
}

std::optional<int> month_number(std::string_view token) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return std::nullopt;
  const std::string first = orvel_text::ascii_lower(token.substr(0, 3));
  for (int i = 0; i < 12; ++i)
    if (first == kMonths[i]) return i + 1;
  return std::nullopt;
}

// The offset of a zone token in minutes; none when a signed zone's four
// characters are not a number.
std::optional<int64_t> zone_minutes(std::string_view zone) {
  if (zone.empty() || (zone.front() != '+' && zone.front() != '-') || orvel_text::count_chars(zone) < 5) return 0;
  const auto n = integer(zone.substr(1, 4));
  if (!n) return std::nullopt;
  const int64_t minutes = *n - 40 * (*n / 100);
  return zone.front() == '-' ? -minutes : minutes;
}

std::string padded(int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  return buf;
}

std::string date_text(int64_t y, int64_t m, int64_t d) { return padded(y, 4) + "-" + padded(m, 2) + "-" + padded(d, 2); }

}  // namespace

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  return static_cast<int64_t>(static_cast<uint64_t>(days_wide(year, month, day)));
}

std::vector<std::string> unfold(std::string_view text) {
  std::vector<std::string> lines;
  bool first = true;
  for (;;) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first && !line.empty() && (line.front() == ' ' || line.front() == '\t'))
      lines.back().append(line.substr(1));
    else
      lines.emplace_back(line);
    first = false;
    if (lf == std::string_view::npos) return lines;
    text.remove_prefix(lf + 1);
  }
}

std::string decode_words(std::string_view value) {
  if (auto joined = join_encoded_words(value)) return decode_scan(*joined);
  return decode_scan(value);
}

std::optional<int64_t> rfc5322_date(std::string_view text) {
  if (const auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  const auto tokens = orvel_text::split_white_space(text);
  if (tokens.size() < 2) return std::nullopt;
  const auto day = integer(tokens[0]);
  if (!day) return std::nullopt;
  const auto month = month_number(tokens[1]);
  if (!month || tokens.size() < 4) return std::nullopt;
  auto year = integer(tokens[2]);
  if (!year) return std::nullopt;
  if (*year < 50)
    *year += 2000;
  else if (*year < 100)
    *year += 1900;
  std::vector<int64_t> pieces;
  for (std::string_view t = tokens[3];;) {
    const std::size_t colon = t.find(':');
    const auto piece = integer(t.substr(0, colon));
    if (!piece) return std::nullopt;
    pieces.push_back(*piece);
    if (colon == std::string_view::npos) break;
    t.remove_prefix(colon + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  const int64_t seconds = pieces.size() > 2 ? pieces[2] : 0;
  const auto offset = zone_minutes(tokens.size() > 4 ? tokens[4] : std::string_view("+0000"));
  if (!offset) return std::nullopt;
  const Wide sum = days_wide(*year, *month, *day) * 86400 + Wide(pieces[0]) * 3600 + Wide(pieces[1]) * 60 +
                   seconds - Wide(*offset) * 60;
  return narrow(sum * 1000);
}

std::optional<MessageFacts> message(std::string_view bytes) {
  const std::string_view w = window(bytes);
  std::size_t end = w.find("\r\n\r\n");
  if (end == std::string_view::npos) end = w.find("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  MessageFacts f;
  bool met = false;
  for (const std::string& line : unfold(lossy(w.substr(0, end)))) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = trim(std::string_view(line).substr(0, colon));
    if (name.empty()) continue;
    const std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (orvel_text::ascii_iequals(name, "subject")) {
      f.subject = decode_words(value);
    } else if (orvel_text::ascii_iequals(name, "from")) {
      f.from = decode_words(value);
    } else if (orvel_text::ascii_iequals(name, "date")) {
      f.date = std::string(value);
      f.date_ms = rfc5322_date(value);
    } else {
      continue;
    }
    met = true;
  }
  if (!met) return std::nullopt;
  return f;
}

std::string ics_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out.push_back(value[i]);
      continue;
    }
    if (i + 1 == value.size()) break;
    const char next = value[++i];
    out.push_back(next == 'n' || next == 'N' ? '\n' : next);
  }
  return std::string(trim(out));
}

IcsTime ics_time(std::string_view value, std::string_view params) {
  const std::string_view v = trim(value);
  const IcsTime unread{std::string(v), std::nullopt, false};
  if (v.size() < 8) return unread;
  const auto year = integer(v.substr(0, 4));
  const auto month = integer(v.substr(4, 2));
  const auto day = integer(v.substr(6, 2));
  if (!year || !month || !day) return unread;
  const std::string date = date_text(*year, *month, *day);
  const Wide days = days_wide(*year, *month, *day);
  if (v.size() == 8 || (upper(params).find("VALUE=DATE") != std::string::npos && v.find('T') == std::string_view::npos))
    return IcsTime{date, narrow(days * 86400000), true};
  if (v.size() < 13) return unread;
  const auto hours = integer(v.substr(9, 2));
  const auto minutes = integer(v.substr(11, 2));
  if (!hours || !minutes) return unread;
  int64_t seconds = 0;
  if (v.size() >= 15)
    if (auto s = integer(v.substr(13, 2))) seconds = *s;
  std::string text = date + " " + padded(*hours, 2) + ":" + padded(*minutes, 2);
  if (v.back() == 'Z')
    return IcsTime{text + " UTC", narrow((days * 86400 + Wide(*hours) * 3600 + Wide(*minutes) * 60 + seconds) * 1000),
                   false};
  for (std::string_view rest = params;;) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    if (piece.size() > 4 && (piece.starts_with("TZID=") || piece.starts_with("tzid="))) {
      std::string_view zone = piece.substr(5);
      while (!zone.empty() && zone.front() == '"') zone.remove_prefix(1);
      while (!zone.empty() && zone.back() == '"') zone.remove_suffix(1);
      text += " (" + std::string(zone) + ")";
      break;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return IcsTime{std::move(text), std::nullopt, false};
}

std::optional<CalendarFacts> calendar(std::string_view bytes) {
  const std::string text = lossy(window(bytes));
  if (text.find("BEGIN:VCALENDAR") == std::string::npos) return std::nullopt;
  CalendarFacts f;
  bool inside = false;
  bool seen = false;
  for (const std::string& line : unfold(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view head = std::string_view(line).substr(0, colon);
    const std::string_view value = std::string_view(line).substr(colon + 1);
    const std::size_t semi = head.find(';');
    const std::string_view params = semi == std::string_view::npos ? std::string_view() : head.substr(semi + 1);
    if (head.substr(0, semi).empty()) continue;
    const std::string name = upper(head.substr(0, semi));
    if (name == "BEGIN" && orvel_text::ascii_iequals(value, "VEVENT")) {
      if (!seen) inside = true;
    } else if (name == "END" && orvel_text::ascii_iequals(value, "VEVENT")) {
      if (inside) seen = true;
      inside = false;
    } else if (name == "METHOD") {
      if (!inside) f.method = upper(trim(value));
    } else if (!inside) {
      continue;
    } else if (name == "SUMMARY") {
      f.title = ics_text(value);
    } else if (name == "LOCATION") {
      f.location = ics_text(value);
    } else if (name == "DTSTART") {
      auto t = ics_time(value, params);
      f.start = std::move(t.text);
      f.start_ms = t.ms;
      f.all_day = t.all_day;
    } else if (name == "DTEND") {
      auto t = ics_time(value, params);
      f.end = std::move(t.text);
      f.end_ms = t.ms;
    } else if (name == "ORGANIZER") {
      std::string_view address = trim(value);
      while (address.starts_with("mailto:")) address.remove_prefix(7);
      while (address.starts_with("MAILTO:")) address.remove_prefix(7);
      f.organizer_address = std::string(address);
      std::optional<std::string> cn;
      for (std::string_view rest = params;;) {
        const std::size_t cut = rest.find(';');
        const std::string_view piece = rest.substr(0, cut);
        if (piece.size() >= 3 && (piece.starts_with("CN=") || piece.starts_with("cn="))) {
          std::string_view v = piece.substr(3);
          while (!v.empty() && v.front() == '"') v.remove_prefix(1);
          while (!v.empty() && v.back() == '"') v.remove_suffix(1);
          cn = std::string(v);
          break;
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
      f.organizer = cn ? std::move(*cn) : f.organizer_address;
    }
  }
  if (!seen && !inside) return std::nullopt;
  return f;
}

}  // namespace orvel_mail::facts
