#include "orvel_mail/html_body.hpp"

#include <algorithm>
#include <array>

#include "orvel_mail/text_encoding.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail::html_body {

namespace {

using orvel_text::trim_white_space;

constexpr std::size_t kSniffBytes = 2048;

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// Percent-decoding: "%" and two hex digits make one byte; any other "%"
// stays as it is.
std::string percent_decoded(std::string_view s) {
  auto hex = orvel_text::hex_value;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = s[i] == '%' && i + 2 < s.size() ? hex(s[i + 1]) : -1;
    int lo = hi >= 0 ? hex(s[i + 2]) : -1;
    if (lo < 0) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string_view as_chars(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The encoding that a byte-order mark at the start names, with the mark's
// length; none without one.
std::optional<std::pair<std::string_view, std::size_t>> byte_order_mark(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") return std::pair<std::string_view, std::size_t>{"UTF-8", 3};
  if (s.substr(0, 2) == "\xFF\xFE") return std::pair<std::string_view, std::size_t>{"UTF-16LE", 2};
  if (s.substr(0, 2) == "\xFE\xFF") return std::pair<std::string_view, std::size_t>{"UTF-16BE", 2};
  return std::nullopt;
}

}  // namespace

void References::uri(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() < 4 || !orvel_text::ascii_iequals(text.substr(0, 4), "cid:")) return;
  std::string decoded = percent_decoded(text.substr(4));
  if (!orvel_text::valid_utf8(decoded)) return;
  auto id = cid(decoded);
  if (!id || refs.size() >= kMostReferences) return;
  refs.insert(std::move(*id));
}

void References::css(std::string_view text) {
  std::size_t at = 0;
  while (true) {
    std::size_t open = std::string_view::npos;
    for (std::size_t k = at; k + 4 <= text.size(); ++k) {
      if (orvel_text::ascii_iequals(text.substr(k, 4), "url(")) {
        open = k;
        break;
      }
    }
    if (open == std::string_view::npos) return;
    std::size_t close = text.find(')', open + 4);
    if (close == std::string_view::npos) return;
    uri(strip_quotes(trim_white_space(text.substr(open + 4, close - open - 4))));
    at = close + 1;
  }
}

html_tokens::Next References::tag(const html_tokens::Tag& t) {
  if (t.name == "style") in_style = !t.end;
  if (t.end) return html_tokens::Next::Continue;
  bool image = t.name == "img" || t.name == "source";
  for (const auto& a : t.attributes) {
    if (a.name == "src" && (image || t.name == "v:imagedata")) {
      uri(a.value);
    } else if (a.name == "srcset" && image) {
      std::size_t start = 0;
      while (true) {
        std::size_t comma = a.value.find(',', start);
        std::string_view piece = std::string_view(a.value).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto words = orvel_text::split_white_space(piece);
        if (!words.empty()) uri(words.front());
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a.name == "style") {
      css(a.value);
    } else if (a.name == "background") {
      uri(a.value);
    } else if (a.name == "charset" && t.name == "meta") {
      meta_charset = a.value;
    } else if (a.name == "content" && t.name == "meta" && !meta_charset) {
      meta_charset = charset(a.value);
    }
  }
  if (t.name == "style") return html_tokens::Next::RawText;
  if (t.name == "script") return html_tokens::Next::ScriptData;
  return html_tokens::Next::Continue;
}

void References::characters(std::string_view run) {
  if (in_style) css(run);
}

bool raster(std::string_view mime) {
  static constexpr std::array<std::string_view, 6> kRaster = {"image/png", "image/gif", "image/bmp",
                                                              "image/jpeg", "image/webp", "image/avif"};
  return std::find(kRaster.begin(), kRaster.end(), mime) != kRaster.end();
}

std::optional<std::string> cid(std::string_view value) {
  value = trim_white_space(value);
  while (!value.empty() && value.front() == '<') value.remove_prefix(1);
  while (!value.empty() && value.back() == '>') value.remove_suffix(1);
  if (value.empty() || value.size() > 256) return std::nullopt;
  for (std::size_t i = 0; i < value.size();) {
    auto d = orvel_text::decode(value, i);
    if (d.c <= 0x20 || (d.c >= 0x7F && d.c <= 0x9F) || orvel_text::is_white_space(d.c)) return std::nullopt;
    i += d.len;
  }
  return std::string(value);
}

std::optional<std::string> charset(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    std::string_view piece = content_type.substr(0, semi);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || !orvel_text::ascii_iequals(trim_white_space(piece.substr(0, eq)), "charset"))
      continue;
    std::string_view v = strip_quotes(trim_white_space(piece.substr(eq + 1)));
    std::size_t end = 0;
    for (std::size_t chars = 0; end < v.size() && chars < 80; ++chars) end += orvel_text::decode(v, end).len;
    return std::string(v.substr(0, end));
  }
  return std::nullopt;
}

std::string decode(std::span<const std::byte> bytes, std::optional<std::string_view> declared) {
  std::string_view s = as_chars(bytes);
  if (auto bom = byte_order_mark(s)) return text_encoding::decode(bom->first, s.substr(bom->second));
  if (declared) {
    if (auto enc = text_encoding::for_label(*declared)) return text_encoding::decode(*enc, s);
  }
  std::string head;
  orvel_text::append_lossy_utf8(head, s.substr(0, kSniffBytes));
  if (auto meta = scan(head).meta_charset) {
    if (auto enc = text_encoding::for_label(*meta)) {
      // The meta element was read as ASCII, so the bytes are no UTF-16;
      // and x-user-defined is never taken from a document itself.
      std::string_view name = *enc;
      if (name == "UTF-16LE" || name == "UTF-16BE") name = "UTF-8";
      else if (name == "x-user-defined") name = "windows-1252";
      return text_encoding::decode(name, s);
    }
  }
  if (orvel_text::valid_utf8(s)) return std::string(s);
  return text_encoding::decode("windows-1252", s);
}

std::string gmail_decode(std::span<const std::byte> bytes, std::optional<std::string_view> declared) {
  std::string_view s = as_chars(bytes);
  bool seven_bit = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (seven_bit || byte_order_mark(s)) return decode(bytes, declared);
  if (orvel_text::valid_utf8(s)) return std::string(s);
  return decode(bytes, declared);
}

References scan(std::string_view html) {
  References sink;
  html_tokens::tokenize(html, sink);
  return sink;
}

std::set<std::string> references(std::string_view html) { return scan(html).refs; }

}  // namespace orvel_mail::html_body
