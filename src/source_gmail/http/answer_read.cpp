#include "source_gmail/http/answer_read.hpp"

#include <algorithm>

#include "orvel_core/json/json.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace source_gmail::http {

namespace answer_read_detail {

using orvel_text::hex_value;

// The 16-bit number of the four bytes after a "\u", read as hexadecimal
// number text (a leading "+" allowed); none when they do not read so.
std::optional<unsigned> escape_value(std::string_view four) {
  if (four.size() != 4) return std::nullopt;
  std::size_t i = 0;
  if (four[0] == '+') i = 1;
  unsigned v = 0;
  for (; i < 4; ++i) {
    int d = hex_value(four[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

}  // namespace answer_read_detail

using namespace answer_read_detail;

std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

orvel_core::Result<std::string, orvel_source::SourceError> bytes(HttpAnswer&& answer, std::uint64_t limit) {
  HttpAnswer held = std::move(answer);
  if (held.over_limit || held.body.size() > limit) return orvel_core::Err(orvel_source::SourceError::Limit{});
  return std::move(held.body);
}

bool blank(std::string_view body) {
  return body.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

std::optional<std::string_view> blank_meaning(bool deleted_or_sent_body, bool asked_fields) {
  if (deleted_or_sent_body) return "null";
  if (asked_fields) return "{}";
  return std::nullopt;
}

std::optional<std::string> lone_surrogates(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool repaired = false;
  std::size_t p = 0;
  const std::size_t n = text.size();
  while (p < n) {
    if (text[p] != '\\' || p + 1 >= n) {
      out += text[p++];
      continue;
    }
    std::optional<unsigned> v;
    if (text[p + 1] == 'u' && p + 6 <= n) v = escape_value(text.substr(p + 2, 4));
    if (!v) {
      out.append(text.substr(p, 2));
      p += 2;
      continue;
    }
    if (*v < 0xD800 || *v > 0xDFFF) {
      out.append(text.substr(p, 6));
      p += 6;
      continue;
    }
    if (*v <= 0xDBFF && p + 12 <= n && text[p + 6] == '\\' && text[p + 7] == 'u') {
      std::optional<unsigned> w = escape_value(text.substr(p + 8, 4));
      if (w && (*w & 0xFC00) == 0xDC00) {
        out.append(text.substr(p, 12));
        p += 12;
        continue;
      }
    }
    out += "\\ufffd";
    p += 6;
    repaired = true;
  }
  if (!repaired) return std::nullopt;
  return out;
}

std::string prepared(std::string body) {
  if (!orvel_text::valid_utf8(body)) {
    std::string fixed;
    fixed.reserve(body.size());
    orvel_text::append_lossy_utf8(fixed, body);
    body = std::move(fixed);
  }
  auto pre = orvel_core::json::parse(body);
  if (!pre && pre.error().message.find("hex escape") != std::string::npos) {
    if (std::optional<std::string> repaired = lone_surrogates(body)) body = std::move(*repaired);
  }
  return body;
}

}  // namespace source_gmail::http
