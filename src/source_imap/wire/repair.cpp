#include "source_imap/wire/repair.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace source_imap::wire {

namespace {

constexpr std::size_t kRequoteLimit = 16777216;  // 16 MiB

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }


}  // namespace

bool ascii_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !ascii_space(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && orvel_text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

Scan string_end(std::string_view bytes, std::size_t length, std::size_t p) noexcept {
  length = std::min(length, bytes.size());
  if (p >= length) return {false, p};
  if (bytes[p] == '"') {
    std::size_t i = p + 1;
    while (i < length) {
      const char c = bytes[i];
      if (c == '\r' || c == '\n') return {false, i};
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') return {true, i + 1};
      ++i;
    }
    return {false, length};
  }
  if (bytes[p] == '{') {
    std::size_t i = p + 1;
    while (i < length && digit(bytes[i])) ++i;
    auto n = read_decimal<uint64_t>(bytes.substr(p + 1, i - p - 1));
    if (!n) return {false, p};
    if (i < length && bytes[i] == '+') ++i;
    if (i + 2 >= length || bytes[i] != '}' || bytes[i + 1] != '\r' || bytes[i + 2] != '\n') return {false, p};
    const std::size_t after = i + 3;
    if (*n > std::numeric_limits<std::size_t>::max() - after) return {false, p};
    const std::size_t end = after + static_cast<std::size_t>(*n);
    return {end <= length, end};
  }
  return {false, p};
}

Scan value_end(std::string_view bytes, std::size_t length) noexcept {
  length = std::min(length, bytes.size());
  std::size_t i = 0;
  std::size_t depth = 0;
  while (i < length) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') return {false, i};
    if ((c == ' ' || c == ')') && depth == 0) break;
    if (c == ')') {
      --depth;
      ++i;
    } else if (c == '"' || c == '{') {
      const Scan s = string_end(bytes, length, i);
      if (!s.complete) return {false, i};
      i = s.end;
    } else {
      if (c == '(') ++depth;
      ++i;
    }
  }
  return {depth == 0 && i > 0, i};
}

std::optional<Status> repair_status(std::string_view raw) {
  if (raw.size() < 2 || raw.substr(raw.size() - 2) != "\r\n") return std::nullopt;
  const std::string_view content = raw.substr(0, raw.size() - 2);
  if (content.empty() || content.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  const std::size_t n = content.back() == ' ' ? raw.size() - 3 : raw.size() - 2;
  if (n == 0) return std::nullopt;
  const std::string_view head = content.substr(0, n);
  bool accept = false;
  if (n == 4) accept = orvel_text::ascii_iequals(head, "* OK") || orvel_text::ascii_iequals(head, "* NO");
  if (n == 5) accept = orvel_text::ascii_iequals(head, "* BYE") || orvel_text::ascii_iequals(head, "* BAD");
  if (!accept) {
    const std::size_t space = head.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view w = head.substr(space + 1);
    const std::size_t t = w.size();
    const bool code_then_space = content.size() >= 2 && content.substr(content.size() - 2) == "] ";
    if (t == 2) {
      accept = orvel_text::ascii_iequals(w, "OK") || orvel_text::ascii_iequals(w, "NO");
    } else if (t == 3) {
      accept = orvel_text::ascii_iequals(w, "BAD");
    } else if (t >= 4 && code_then_space) {
      accept = starts_with_nocase(w, "NO [") || starts_with_nocase(w, "OK [") ||
               (t >= 5 && (starts_with_nocase(w, "BYE [") || starts_with_nocase(w, "BAD [")));
    }
  }
  if (!accept) return std::nullopt;
  std::string line(head);
  line += " ...\r\n";
  auto r = decode_whole(line);
  if (!r) return std::nullopt;
  if (auto* st = std::get_if<Status>(&*r)) return std::move(*st);
  return std::nullopt;
}

std::optional<Data> partial_literal(std::string_view raw, std::size_t limit) {
  if (raw.size() < 2 || raw.substr(0, 2) != "* " || raw.size() > limit) return std::nullopt;
  const std::size_t crlf = raw.find("\r\n");
  if (crlf == std::string_view::npos || crlf < 2) return std::nullopt;
  const std::string_view line = raw.substr(0, crlf);
  const std::size_t open = line.find("]<");
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t i = open + 2;
  const std::size_t digits = i;
  while (i < line.size() && digit(line[i])) ++i;
  if (i == digits || i + 1 >= line.size() || line[i] != '>' || line[i + 1] != '{') return std::nullopt;
  std::string copy(raw);
  copy.insert(i + 1, 1, ' ');
  auto r = decode_whole(copy);
  if (!r) return std::nullopt;
  auto* d = std::get_if<Data>(&*r);
  if (d == nullptr || d->kind != Data::Kind::Fetch) return std::nullopt;
  return std::move(*d);
}

std::optional<std::string> requote(std::string_view raw) {
  if (raw.empty() || raw.size() > kRequoteLimit) return std::nullopt;
  // Filled from the first rewritten string on; `copied` is how much of
  // `raw` it holds by then.
  std::string out;
  std::size_t copied = 0;
  bool replaced = false;
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '{') {
      const std::size_t window = std::min(raw.size(), i + 24);
      const std::size_t close = raw.substr(0, window).find('}', i);
      if (close != std::string_view::npos) {
        std::string_view n = raw.substr(i + 1, close - i - 1);
        if (!n.empty() && n.back() == '+') n.remove_suffix(1);
        auto length = read_decimal<uint64_t>(n, true);
        if (length && close + 2 < raw.size() && raw[close + 1] == '\r' && raw[close + 2] == '\n') {
          const std::size_t after = close + 3;
          if (*length > raw.size() - after) return std::nullopt;
          i = after + static_cast<std::size_t>(*length);
          continue;
        }
      }
      ++i;
      continue;
    }
    if (c == '"') {
      bool marked = false;
      std::size_t size = 0;  // the string's bytes once unescaped
      std::size_t j = i + 1;
      for (;;) {
        if (j >= raw.size()) return std::nullopt;
        const char b = raw[j];
        if (b == '\r' || b == '\n') return std::nullopt;
        if (b == '"') break;
        if (b == '\\') {
          if (j + 1 >= raw.size()) return std::nullopt;
          ++size;
          j += 2;
          continue;
        }
        const unsigned char u = static_cast<unsigned char>(b);
        if (u < 0x20 || u >= 0x7f) marked = true;
        ++size;
        ++j;
      }
      if (marked) {
        if (!replaced) out.reserve(raw.size() + 64);
        out.append(raw.substr(copied, i - copied));
        out += "{" + std::to_string(size) + "}\r\n";
        for (std::size_t k = i + 1; k < j; ++k) {
          if (raw[k] == '\\') ++k;
          out.push_back(raw[k]);
        }
        copied = j + 1;
        replaced = true;
      }
      i = j + 1;
      continue;
    }
    ++i;
  }
  if (!replaced) return std::nullopt;
  out.append(raw.substr(copied));
  return out;
}

std::optional<Data> repaired(std::string_view raw) {
  auto rewritten = requote(raw);
  if (!rewritten) return std::nullopt;
  auto r = decode_whole(*rewritten);
  if (!r) return std::nullopt;
  if (auto* d = std::get_if<Data>(&*r)) return std::move(*d);
  return std::nullopt;
}

std::optional<Data> repaired_search(std::string_view raw) {
  if (raw.size() < 2 || raw.substr(raw.size() - 2) != "\r\n") return std::nullopt;
  const std::string_view content = raw.substr(0, raw.size() - 2);
  if (!orvel_text::valid_utf8(content)) return std::nullopt;
  const std::vector<std::string_view> w = words_of(content);
  const std::size_t n = w.size();
  if (n < 2 || w[0] != "*" || !orvel_text::ascii_iequals(w[1], "SEARCH")) return std::nullopt;
  std::size_t last = n;  // one past the last number word
  auto modseq_word = [](std::string_view s) { return orvel_text::ascii_iequals(s, "(MODSEQ"); };
  if (n >= 4 && modseq_word(w[n - 2]) && w[n - 1].size() >= 2 && w[n - 1].back() == ')' &&
      read_decimal<uint64_t>(w[n - 1].substr(0, w[n - 1].size() - 1))) {
    last = n - 2;
  } else if (n >= 5 && modseq_word(w[n - 3]) && w[n - 1] == ")" && read_decimal<uint64_t>(w[n - 2], true)) {
    last = n - 3;
  }
  Data d;
  d.kind = Data::Kind::Search;
  for (std::size_t k = 2; k < last; ++k) {
    auto uid = read_decimal<uint32_t>(w[k], true);
    if (!uid || *uid == 0) return std::nullopt;
    d.uids.push_back(*uid);
  }
  return d;
}

}  // namespace source_imap::wire
