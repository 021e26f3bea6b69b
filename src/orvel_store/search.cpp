// The search language: tokens, keywords, dates and ages.

#include "orvel_store/search.hpp"

#include <charconv>
#include <limits>

#include "orvel_core/unicode.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store::search {

namespace {

namespace uni = orvel_core::unicode;

struct QueryToken {
  std::string text;
  bool quoted = false;
};

// Whitespace separates tokens; a double quote holds whitespace inside the
// token up to the next double quote (or the end). Empty tokens are dropped.
std::vector<QueryToken> query_tokens(std::string_view text) {
  std::vector<QueryToken> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = uni::decode(text, i);
    if (uni::is_white_space(d.c)) {
      i += d.len;
      continue;
    }
    QueryToken t;
    bool open = false;
    while (i < text.size()) {
      d = uni::decode(text, i);
      if (d.c == '"') {
        open = !open;
        t.quoted = true;
      } else if (!open && uni::is_white_space(d.c)) {
        break;
      } else {
        t.text.append(text.substr(i, d.len));
      }
      i += d.len;
    }
    if (!t.text.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The last token is still being typed unless the text ends in whitespace or
// a double quote.
bool still_typing(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  auto d = uni::decode_before(text, text.size(), start);
  return !uni::is_white_space(d.c) && d.c != '"';
}

bool key_chars(std::string_view key) {
  for (char ch : key) {
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!letter && ch != '_') return false;
  }
  return true;
}

std::string_view trim_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// A decimal integer with an optional leading '+'.
std::optional<std::int64_t> date_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Days from 1970-01-01 to the proleptic Gregorian date (y, m, d).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Year, month and day split at '-' and '/', as the local midnight that
// starts the day. The day is not checked against the month's length.
std::optional<std::int64_t> local_day(std::string_view v, std::int64_t offset_ms) {
  std::int64_t part[3];
  std::size_t n = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != '-' && v[i] != '/') continue;
    if (n == 3) return std::nullopt;
    auto num = date_number(v.substr(start, i - start));
    if (!num) return std::nullopt;
    part[n++] = *num;
    start = i + 1;
  }
  if (n != 3) return std::nullopt;
  const auto [y, m, d] = part;
  if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  return days_from_civil(y, m, d) * 86400000 - offset_ms;
}

// Digits and one lower-case unit letter, in milliseconds.
std::optional<std::int64_t> age_ms(std::string_view v) {
  if (v.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (v.back()) {
    case 'h': unit = 3600000; break;
    case 'd': unit = 86400000; break;
    case 'w': unit = 604800000; break;
    case 'm': unit = 2592000000; break;
    case 'y': unit = 31536000000; break;
    default: return std::nullopt;
  }
  const std::string_view digits = v.substr(0, v.size() - 1);
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
  if (n > std::numeric_limits<std::int64_t>::max() / unit) return std::nullopt;
  return n * unit;
}

enum class Key : std::uint8_t {
  From, To, Subject, Mailbox, Filename, Has, Is, After, Before, NewerThan, OlderThan
};

std::optional<Key> keyword(std::string_view lowered) {
  static constexpr std::pair<std::string_view, Key> kKeys[] = {
      {"from", Key::From},         {"to", Key::To},           {"cc", Key::To},
      {"subject", Key::Subject},   {"in", Key::Mailbox},      {"label", Key::Mailbox},
      {"filename", Key::Filename}, {"has", Key::Has},         {"is", Key::Is},
      {"after", Key::After},       {"before", Key::Before},   {"newer_than", Key::NewerThan},
      {"older_than", Key::OlderThan},
  };
  for (const auto& [name, key] : kKeys) {
    if (name.size() == lowered.size() && name == lowered) return key;
  }
  return std::nullopt;
}

class Parser {
 public:
  Parser(std::int64_t now_ms, std::int64_t offset_ms) : now_ms_(now_ms), offset_ms_(offset_ms) {}

  Parsed run(std::string_view text) {
    const auto tokens = query_tokens(text);
    const bool typing = still_typing(text);
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      token(tokens[k], k + 1 == tokens.size(), typing);
    }
    return std::move(out_);
  }

 private:
  struct Lengths {
    std::size_t words, from, to, subject;
  };

  Lengths lengths() const {
    const Filters& f = out_.filters;
    return {out_.words.size(), f.from.size(), f.to.size(), f.subject.size()};
  }

  void reject(std::string_view token, orvel_domain::statics::Kept reason) {
    out_.rejected.push_back(Rejected{std::string(token), reason});
  }

  void add_clause(std::size_t index, ClauseKind kind) {
    out_.clauses.push_back(Clause{static_cast<std::uint32_t>(index), kind, pending_or_});
  }

  void plain(const QueryToken& t, bool last, bool typing) {
    add_clause(out_.words.size(), ClauseKind::Plain);
    out_.words.push_back(QueryWord{t.text, t.quoted, last && typing && !t.quoted});
    pending_or_ = false;
  }

  // The clause of a keyword term or an unknown-keyword word: of the first
  // list that grew.
  void clause_by_growth(const Lengths& before, std::string_view token) {
    const Lengths now = lengths();
    if (now.words > before.words) {
      add_clause(before.words, ClauseKind::Plain);
    } else if (now.from > before.from) {
      add_clause(before.from, ClauseKind::From);
    } else if (now.to > before.to) {
      add_clause(before.to, ClauseKind::To);
    } else if (now.subject > before.subject) {
      add_clause(before.subject, ClauseKind::Subject);
    } else if (pending_or_) {
      reject(token, "orNeedsText");
    }
    pending_or_ = false;
  }

  void token(const QueryToken& t, bool last, bool typing) {
    const Lengths before = lengths();
    if (!t.quoted && t.text == "OR" && !last) {
      if (out_.clauses.empty()) {
        reject(t.text, "orNeedsText");
      } else {
        pending_or_ = true;
      }
      return;
    }
    const std::size_t colon = t.text.find(':');
    if (colon == std::string::npos) return plain(t, last, typing);
    const std::string_view key = std::string_view(t.text).substr(0, colon);
    const std::string_view value = trim_quotes(std::string_view(t.text).substr(colon + 1));
    if (value.empty() || !key_chars(key)) return plain(t, last, typing);
    const auto known = key.empty() ? std::nullopt : keyword(orvel_text::ascii_lower(key));
    if (!known) {
      out_.words.push_back(QueryWord{t.text, false, false});
    } else {
      apply(*known, t.text, uni::trim(value));
    }
    clause_by_growth(before, t.text);
  }

  void apply(Key key, std::string_view token, std::string_view value) {
    Filters& f = out_.filters;
    auto lowered = [&] { return lowercase(value); };
    switch (key) {
      case Key::From: f.from.push_back(lowered()); break;
      case Key::To: f.to.push_back(lowered()); break;
      case Key::Subject: f.subject.push_back(lowered()); break;
      case Key::Mailbox: f.mailboxes.push_back(lowered()); break;
      case Key::Filename:
        f.filenames.push_back(lowered());
        f.attachment = true;
        break;
      case Key::Has: {
        const std::string v = orvel_text::ascii_lower(value);
        if (v == "attachment" || v == "attachments") {
          f.attachment = true;
        } else {
          reject(token, "unknownHas");
        }
        break;
      }
      case Key::Is: is(token, orvel_text::ascii_lower(value)); break;
      case Key::After:
      case Key::Before: {
        auto day = local_day(value, offset_ms_);
        if (!day) {
          reject(token, "badDate");
        } else {
          (key == Key::After ? f.after : f.before) = *day;
        }
        break;
      }
      case Key::NewerThan:
      case Key::OlderThan: {
        auto age = age_ms(value);
        // now_ms - age must stay inside the signed range too.
        if (!age || (now_ms_ < 0 && *age > now_ms_ - std::numeric_limits<std::int64_t>::min())) {
          reject(token, "badAge");
        } else {
          (key == Key::NewerThan ? f.after : f.before) = now_ms_ - *age;
        }
        break;
      }
    }
  }

  void is(std::string_view token, std::string_view v) {
    Filters& f = out_.filters;
    if (v == "read") {
      f.unread = false;
    } else if (v == "unread") {
      f.unread = true;
    } else if (v == "starred") {
      f.starred = true;
    } else if (v == "unstarred") {
      f.starred = false;
    } else if (v == "waiting") {
      f.waiting = true;
    } else if (v == "unanswered") {
      f.waiting = false;
    } else {
      reject(token, "unknownIs");
    }
  }

  std::int64_t now_ms_;
  std::int64_t offset_ms_;
  Parsed out_;
  bool pending_or_ = false;
};

}  // namespace

// U+0130 is the one character whose lowercase mapping has two characters.
std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = uni::decode(text, i);
    if (d.c == 0x130) {
      out += "i\xCC\x87";
    } else if (d.c < 0x80 || uni::to_lower(d.c) == d.c) {
      out.append(text.substr(i, d.len));
      if (d.c < 0x80) out.back() = static_cast<char>(uni::to_lower(d.c));
    } else {
      uni::append_utf8(out, uni::to_lower(d.c));
    }
    i += d.len;
  }
  return out;
}

Parsed parse(std::string_view text, std::int64_t now_ms, std::int64_t offset_ms) {
  return Parser(now_ms, offset_ms).run(text);
}

}  // namespace orvel_store::search
