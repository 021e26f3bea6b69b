// The destinations of a message's links (links.hpp): the anchors of an HTML
// body through the tokenizer, or one forward pass over a plain text.

#include "orvel_mail/links.hpp"

#include <algorithm>
#include <array>

#include "orvel_core/unicode.hpp"
#include "orvel_domain/web.hpp"
#include "orvel_mail/html_tokens.hpp"
#include "orvel_mail/trackers.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail::links {

namespace {

namespace tok = html_tokens;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    i += orvel_text::next_char(s, i, c);
    if (orvel_text::is_white_space(c)) return true;
  }
  return false;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    i += orvel_text::next_char(s, i, c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// The anchors of an HTML body.
class Anchors final : public tok::Sink {
 public:
  explicit Anchors(Links& links) : links_(links) {}

  tok::Next tag(const tok::Tag& t) override {
    if (t.end) return tok::Next::Continue;
    const std::string_view n = t.name;
    if (n == "a" || n == "area") {
      for (const auto& a : t.attributes)
        if (a.name == "href") {
          links_.add(a.value);
          break;
        }
    }
    if (n == "title" || n == "textarea") return tok::Next::RcData;
    if (n == "xmp" || n == "style" || n == "iframe" || n == "noembed" || n == "noframes" || n == "noscript")
      return tok::Next::RawText;
    if (n == "script") return tok::Next::ScriptData;
    if (n == "plaintext") return tok::Next::PlainText;
    return tok::Next::Continue;
  }
  void characters(std::string_view) override {}

 private:
  Links& links_;
};

// The length of `s` without its trailing characters among `chars`.
std::size_t trimmed_end(std::string_view s, std::string_view chars) {
  std::size_t e = s.size();
  while (e > 0 && chars.find(s[e - 1]) != std::string_view::npos) --e;
  return e;
}

bool iends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && orvel_text::ascii_iequals(s.substr(s.size() - tail.size()), tail);
}

bool istarts_with(std::string_view s, std::string_view head) {
  return s.size() >= head.size() && orvel_text::ascii_iequals(s.substr(0, head.size()), head);
}

bool phone_like(std::string_view s) {
  if (s.find("%20") == std::string_view::npos) return false;
  if (std::none_of(s.begin(), s.end(), ascii_digit)) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return ascii_digit(c) || std::string_view("()+-%. ").find(c) != std::string_view::npos; });
}

// The web address run at `p`: no white space, `<`, `>` or `"`, then its
// trailing punctuation and unbalanced closing brackets dropped.
std::string_view web_run(std::string_view text, std::size_t p) {
  std::size_t e = p;
  std::size_t open_round = 0, close_round = 0, open_square = 0, close_square = 0;
  while (e < text.size()) {
    const char b = text[e];
    if (b == '<' || b == '>' || b == '"') break;
    char32_t c;
    const std::size_t next = e + orvel_text::next_char(text, e, c);
    if (orvel_text::is_white_space(c)) break;
    if (b == '(') ++open_round;
    if (b == ')') ++close_round;
    if (b == '[') ++open_square;
    if (b == ']') ++close_square;
    e = next;
  }
  while (e > p) {
    const char last = text[e - 1];
    if (std::string_view(".,;:!?'*").find(last) != std::string_view::npos) {
      --e;
    } else if (last == ')' && close_round > open_round) {
      --close_round;
      --e;
    } else if (last == ']' && close_square > open_square) {
      --close_square;
      --e;
    } else {
      break;
    }
  }
  return text.substr(p, e - p);
}

bool local_char(char c) { return ascii_alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_'; }
bool domain_char(char c) { return ascii_alnum(c) || c == '-' || c == '.'; }

constexpr std::array<std::string_view, 13> kSeparators = {". ", "! ", "? ", ": ", "; ", "• ", "· ",
                                                           "| ", "— ", "– ", " - ", " (", " ["};
constexpr std::array<std::string_view, 14> kBadEnds = {":", ".", "!", "?", ",", ";", "(",
                                                        "[", "—", "–", "-", "|", "•", "·"};
constexpr std::array<std::string_view, 19> kJoiningWords = {"at",  "to",  "on",  "in",   "is",    "of",   "or",
                                                             "by",  "via", "see", "are",  "was",   "for",  "and",
                                                             "from", "open", "with", "visit", "check"};

bool has_alnum(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    i += orvel_text::next_char(s, i, c);
    if (orvel_core::unicode::is_alphanumeric(c)) return true;
  }
  return false;
}

// The word without the characters at either end that are not letters or
// digits, in ASCII lower case.
std::string bare_word(std::string_view w) {
  std::size_t b = 0;
  while (b < w.size()) {
    char32_t c;
    const std::size_t next = b + orvel_text::next_char(w, b, c);
    if (orvel_core::unicode::is_alphanumeric(c)) break;
    b = next;
  }
  std::size_t e = w.size();
  while (e > b) {
    std::size_t start = e;
    const char32_t c = orvel_text::decode_before(w, e, start).c;
    if (orvel_core::unicode::is_alphanumeric(c)) break;
    e = start;
  }
  return orvel_text::ascii_lower(w.substr(b, e - b));
}

}  // namespace

void Links::add(std::string_view candidate) {
  const std::string_view c = orvel_text::trim_white_space(candidate);
  if (c.size() > kLongestCandidate || has_control(c)) return;
  const auto parsed = orvel_domain::parse_url(c);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto")) return;
  std::string destination = trackers::unwrap(c).value_or(std::string(c));
  if (seen.contains(destination)) return;
  if (list.size() >= kMostDestinations) {
    truncated = true;
    return;
  }
  seen.insert(destination);
  list.push_back(std::move(destination));
}

Destinations destinations(std::optional<std::string_view> html, std::string_view text) {
  Links links;
  if (html) {
    Anchors sink(links);
    tok::tokenize(*html, sink);
  } else {
    for (const auto& link : detail::linkify(text).links) links.add(link.destination);
  }
  return Destinations{std::move(links.list), links.truncated};
}

namespace detail {

std::optional<Label> angle_label_range(std::string_view d, const std::vector<Link>& links) {
  if (d.empty()) return std::nullopt;
  // Where the label ends.
  const std::size_t e = trimmed_end(d, " \t");
  std::size_t end;
  if (e > 0 && d[e - 1] == '\n') {
    const std::size_t k = trimmed_end(d.substr(0, e - 1), " \t");
    if (k == 0 || d[k - 1] == '\n') return std::nullopt;
    end = k;
  } else {
    if (e == 0 || e == d.size()) return std::nullopt;
    end = e;
  }
  // Where it may start.
  const std::size_t lf = d.substr(0, end).rfind('\n');
  const std::size_t line = lf == std::string_view::npos ? 0 : lf + 1;
  const std::size_t last_end = links.empty() ? 0 : links.back().end;
  const std::size_t floor = std::max(line, last_end);
  if (floor >= end) return std::nullopt;
  std::size_t start = floor;
  const std::string_view span = d.substr(floor, end - floor);
  for (const auto sep : kSeparators)
    if (const auto at = span.rfind(sep); at != std::string_view::npos) start = std::max(start, floor + at + sep.size());
  while (start < end && std::string_view(" \t(,;[").find(d[start]) != std::string_view::npos) ++start;
  if (!links.empty() && last_end >= line) {
    for (const std::string_view word : {"and ", "or ", "& "}) {
      if (istarts_with(d.substr(start, end - start), word)) {
        start += word.size();
        while (start < end && blank(d[start])) ++start;
      }
    }
  }
  while (end > start && blank(d[end - 1])) --end;
  const std::string_view label = d.substr(start, end - start);
  if (label.empty() || !has_alnum(label) || orvel_text::count_chars(label) > 100) return std::nullopt;
  const auto words = orvel_text::split_white_space(label);
  if (words.size() > 14) return std::nullopt;
  if (label.find("://") != std::string_view::npos || label.find("www.") != std::string_view::npos) return std::nullopt;
  for (const auto bad : kBadEnds)
    if (label.ends_with(bad)) return std::nullopt;
  if (words.size() >= 3) {
    const std::string last = bare_word(words.back());
    for (const auto w : kJoiningWords)
      if (last == w) return std::nullopt;
  }
  return Label{start, end, end};
}

Linkified linkify(std::string_view text) {
  Linkified out;
  std::string& d = out.display;
  d.reserve(text.size());
  auto record = [&](std::size_t begin, std::size_t end, std::string destination) {
    out.links.push_back(Link{begin, end, std::move(destination)});
  };
  std::size_t p = 0;
  while (p < text.size()) {
    // Angle forms. The inner text stops at the first ">", and is no form
    // when a line break or another "<" comes first.
    if (text[p] == '<') {
      const std::size_t stop = text.find_first_of("><\r\n", p + 1);
      if (stop != std::string_view::npos && text[stop] == '>') {
        const std::string_view inner = orvel_text::trim_white_space(text.substr(p + 1, stop - p - 1));
        if (inner.size() >= 9 && (inner.starts_with("http://") || inner.starts_with("https://")) &&
            !has_white_space(inner)) {
          if (auto label = angle_label_range(d, out.links)) {
            d.resize(label->cut);
            record(label->begin, label->end, std::string(inner));
          } else {
            const std::size_t begin = d.size();
            d.append(inner);
            record(begin, d.size(), std::string(inner));
          }
          p = stop + 1;
          continue;
        }
        if (inner.starts_with("mailto:")) {
          const std::string_view address = inner.substr(7);
          if (!address.empty() && address.find('@') != std::string_view::npos && !has_white_space(address)) {
            const std::size_t kept = trimmed_end(d, " \t\n");
            if (iends_with(std::string_view(d).substr(0, kept), address)) {
              d.resize(kept);
            } else if (auto label = angle_label_range(d, out.links)) {
              d.resize(label->cut);
              record(label->begin, label->end, std::string(inner));
            } else {
              const std::size_t begin = d.size();
              d.append(address);
              record(begin, d.size(), std::string(inner));
            }
            p = stop + 1;
            continue;
          }
        }
        if (!d.empty() && (phone_like(inner) || (inner.starts_with("tel:") && inner.size() >= 5))) {
          const std::size_t kept = trimmed_end(d, " \t");
          if (kept > 0 && ascii_digit(d[kept - 1])) {
            d.resize(kept);
            p = stop + 1;
            continue;
          }
        }
      }
    }
    // Web address.
    const std::string_view rest = text.substr(p);
    if (rest.starts_with("https://") || rest.starts_with("http://") || rest.starts_with("www.")) {
      if (p == 0 || !ascii_alnum(text[p - 1])) {
        const std::string_view run = web_run(text, p);
        if (run.size() >= 9) {
          const std::size_t begin = d.size();
          d.append(run);
          record(begin, d.size(), run.starts_with("www.") ? "https://" + std::string(run) : std::string(run));
          p += run.size();
          continue;
        }
      } else {
        d.push_back(text[p++]);
        continue;
      }
    }
    // Mail address, its local part already copied.
    if (text[p] == '@') {
      std::size_t lb = p;
      while (lb > 0 && local_char(text[lb - 1])) --lb;
      const std::string_view local = text.substr(lb, p - lb);
      if (!local.empty()) {
        std::size_t de = p + 1;
        while (de < text.size() && domain_char(text[de])) ++de;
        std::string_view domain = text.substr(p + 1, de - p - 1);
        while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
        const std::size_t last_end = out.links.empty() ? 0 : out.links.back().end;
        if (domain.find('.') != std::string_view::npos && !domain.starts_with('.') && d.ends_with(local) &&
            d.size() - local.size() >= last_end) {
          const std::size_t begin = d.size() - local.size();
          d.push_back('@');
          d.append(domain);
          record(begin, d.size(), "mailto:" + std::string(local) + "@" + std::string(domain));
          p += 1 + domain.size();
          continue;
        }
      }
    }
    d.push_back(text[p++]);
  }
  return out;
}

}  // namespace detail

}  // namespace orvel_mail::links
