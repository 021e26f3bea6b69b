#include "orvel_mail/html_body.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace orvel_mail::html_body {

namespace {

bool space_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space_byte(s.front())) s.remove_prefix(1);
  while (!s.empty() && space_byte(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    unsigned cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// `text` converted from `from` to UTF-8; none when iconv does not know the
// charset. Undecodable bytes become U+FFFD.
std::optional<std::string> convert(std::string_view text, const std::string& from) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  char* in = const_cast<char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    char* o = buf.data();
    size_t room = buf.size();
    size_t r = iconv(cd, &in, &left, &o, &room);
    out.append(buf.data(), static_cast<size_t>(o - buf.data()));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // a bad or cut-off sequence: skip one byte
      ++in;
      --left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = lower(c);
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int a = i + 2 < s.size() ? hex(s[i + 1]) : -1;
    int b = i + 2 < s.size() ? hex(s[i + 2]) : -1;
    if (a < 0 || b < 0) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

constexpr size_t kMostReferences = 128;

void add_uri(std::set<std::string>& refs, std::string_view text) {
  text = trim(text);
  if (text.size() < 4 || !iequal(text.substr(0, 4), "cid:")) return;
  auto decoded = percent_decoded(text.substr(4));
  if (!decoded) return;
  auto id = cid(*decoded);
  if (!id || refs.size() >= kMostReferences) return;
  refs.insert(std::move(*id));
}

void add_css(std::set<std::string>& refs, std::string_view css) {
  std::string folded(css);
  for (char& c : folded) c = lower(c);
  size_t at = 0;
  while ((at = folded.find("url(", at)) != std::string::npos) {
    size_t close = folded.find(')', at + 4);
    if (close == std::string::npos) return;
    std::string_view inner = trim(css.substr(at + 4, close - at - 4));
    while (!inner.empty() && (inner.front() == '"' || inner.front() == '\'')) inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == '"' || inner.back() == '\'')) inner.remove_suffix(1);
    add_uri(refs, inner);
    at = close + 1;
  }
}

}  // namespace

bool raster(std::string_view mime) {
  static constexpr std::array<std::string_view, 6> kRaster = {"image/png", "image/gif", "image/bmp",
                                                              "image/jpeg", "image/webp", "image/avif"};
  return std::find(kRaster.begin(), kRaster.end(), mime) != kRaster.end();
}

std::optional<std::string> cid(std::string_view value) {
  value = trim(value);
  while (!value.empty() && value.front() == '<') value.remove_prefix(1);
  while (!value.empty() && value.back() == '>') value.remove_suffix(1);
  if (value.empty() || value.size() > 256) return std::nullopt;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::nullopt;
  }
  if (value.find("\xC2\x85") != std::string_view::npos || value.find("\xC2\xA0") != std::string_view::npos)
    return std::nullopt;
  for (size_t i = 0; i + 1 < value.size(); ++i)
    if (value[i] == '\xC2' && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(value[i + 1]) <= 0x9F)
      return std::nullopt;
  return std::string(value);
}

std::optional<std::string> charset(std::string_view content_type) {
  size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    std::string_view piece = content_type.substr(0, semi);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || !iequal(trim(piece.substr(0, eq)), "charset")) continue;
    std::string_view v = trim(piece.substr(eq + 1));
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    // The first 80 characters, not bytes.
    size_t chars = 0, end = 0;
    while (end < v.size() && chars < 80) {
      ++end;
      while (end < v.size() && (static_cast<unsigned char>(v[end]) & 0xC0) == 0x80) ++end;
      ++chars;
    }
    return std::string(v.substr(0, end));
  }
  return std::nullopt;
}

std::string gmail_decode(std::span<const std::byte> bytes, std::optional<std::string_view> declared) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") {
    s.remove_prefix(3);
    if (valid_utf8(s)) return std::string(s);
    return convert(s, "UTF-8").value_or(std::string());
  }
  if (s.size() >= 2 && (s.substr(0, 2) == "\xFF\xFE" || s.substr(0, 2) == "\xFE\xFF")) {
    bool le = s[0] == '\xFF';
    return convert(s.substr(2), le ? "UTF-16LE" : "UTF-16BE").value_or(std::string());
  }
  if (!ascii && valid_utf8(s)) return std::string(s);
  if (declared && !declared->empty()) {
    if (auto t = convert(s, std::string(*declared))) return *t;
  }
  if (ascii || valid_utf8(s)) return std::string(s);
  return convert(s, "WINDOWS-1252").value_or(std::string(s));
}

std::set<std::string> references(std::string_view html) {
  std::set<std::string> refs;
  size_t i = 0;
  bool in_style = false;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (in_style) add_css(refs, html.substr(i, lt - i));
    size_t gt = html.find('>', lt);
    if (gt == std::string_view::npos) gt = html.size();
    std::string_view tag = html.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    bool end_tag = !tag.empty() && tag.front() == '/';
    if (end_tag) tag.remove_prefix(1);
    size_t name_end = 0;
    while (name_end < tag.size() && !space_byte(tag[name_end]) && tag[name_end] != '/') ++name_end;
    std::string name(tag.substr(0, name_end));
    for (char& c : name) c = lower(c);
    if (name == "style") in_style = !end_tag;
    if (end_tag) continue;
    // Attributes: name=value pairs, the value quoted or bare.
    size_t k = name_end;
    while (k < tag.size()) {
      while (k < tag.size() && (space_byte(tag[k]) || tag[k] == '/')) ++k;
      size_t a = k;
      while (k < tag.size() && !space_byte(tag[k]) && tag[k] != '=' && tag[k] != '/') ++k;
      std::string attr(tag.substr(a, k - a));
      for (char& c : attr) c = lower(c);
      while (k < tag.size() && space_byte(tag[k])) ++k;
      if (k >= tag.size() || tag[k] != '=') {
        if (attr.empty()) ++k;
        continue;
      }
      ++k;
      while (k < tag.size() && space_byte(tag[k])) ++k;
      std::string_view value;
      if (k < tag.size() && (tag[k] == '"' || tag[k] == '\'')) {
        size_t close = tag.find(tag[k], k + 1);
        if (close == std::string_view::npos) close = tag.size();
        value = tag.substr(k + 1, close - k - 1);
        k = close + 1;
      } else {
        size_t v = k;
        while (k < tag.size() && !space_byte(tag[k])) ++k;
        value = tag.substr(v, k - v);
      }
      bool image = name == "img" || name == "source" || name == "v:imagedata";
      if ((attr == "src" && image) || attr == "background") {
        add_uri(refs, value);
      } else if (attr == "srcset" && (name == "img" || name == "source")) {
        size_t start = 0;
        while (start <= value.size()) {
          size_t comma = value.find(',', start);
          std::string_view piece = trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
          size_t word = 0;
          while (word < piece.size() && !space_byte(piece[word])) ++word;
          if (word > 0) add_uri(refs, piece.substr(0, word));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      } else if (attr == "style") {
        add_css(refs, value);
      }
    }
  }
  return refs;
}

}  // namespace orvel_mail::html_body
