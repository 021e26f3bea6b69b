#include "orvel_core/html_text.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_core::html_text {
namespace {

using orvel_text::append_utf8;
using orvel_text::ascii_lower;
using orvel_text::is_white_space;
using orvel_text::next_char;

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNamed = {{
    {"lt", "<"},
    {"gt", ">"},
    {"amp", "&"},
    {"nbsp", " "},
    {"quot", "\""},
    {"apos", "'"},
    {"times", "\u00D7"},
    {"pound", "\u00A3"},
    {"mdash", "\u2014"},
    {"ndash", "\u2013"},
    {"rsquo", "\u2019"},
    {"lsquo", "\u2018"},
    {"rdquo", "\u201D"},
    {"ldquo", "\u201C"},
    {"middot", "\u00B7"},
    {"hellip", "\u2026"},
}};

// An unsigned 32-bit number: one optional leading "+", then at least one
// digit of the radix and nothing else.
std::optional<std::uint32_t> read_u32(std::string_view s, unsigned radix) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    unsigned d;
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    else if (radix == 16 && ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
    else if (radix == 16 && ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Appends the character a reference names; false when it names none.
bool append_reference(std::string& out, std::string_view name) {
  for (const auto& [n, text] : kNamed) {
    if (n == name) {
      out.append(text);
      return true;
    }
  }
  if (name.size() < 2 || name[0] != '#') return false;
  std::optional<std::uint32_t> v;
  if (name[1] == 'x' || name[1] == 'X') v = read_u32(name.substr(2), 16);
  else v = read_u32(name.substr(1), 10);
  if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return false;
  append_utf8(out, static_cast<char32_t>(*v));
  return true;
}

// Appends one line with its whitespace collapsed: words joined by one space.
void append_collapsed(std::string& out, std::string_view line) {
  bool in_word = false;
  bool gap = false;
  std::size_t i = 0;
  while (i < line.size()) {
    char32_t c;
    std::size_t len = next_char(line, i, c);
    if (is_white_space(c)) {
      if (in_word) gap = true;
      in_word = false;
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      in_word = true;
      out.append(line.substr(i, len));
    }
    i += len;
  }
}

// The lines of `raw` with whitespace collapsed and runs of blank lines made
// one blank line; nothing blank at either end.
std::string final_pass(std::string_view raw) {
  std::string result;
  result.reserve(raw.size());
  std::string line;
  std::size_t blanks = 0;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t nl = raw.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? raw.size() : nl;
    line.clear();
    append_collapsed(line, raw.substr(start, end - start));
    if (line.empty()) {
      ++blanks;
    } else {
      if (!result.empty()) result.append(blanks > 0 ? "\n\n" : "\n");
      result.append(line);
      blanks = 0;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return result;
}

// The longest reference name read between "&" and ";".
constexpr std::size_t kLongestName = 9;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Copies text with tabs, line feeds and carriage returns made spaces.
void append_flat(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
}

}  // namespace

void push_text(std::string& out, std::string_view text) {
  // Making those three characters spaces first would change no reference:
  // none of them is "&" or ";", and no reference name holds a space.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    append_flat(out, text.substr(i, amp - i));
    // No reference name is longer than 9 bytes, so the ";" is looked for
    // only that far: a search to the end would make runs of "&" quadratic.
    std::string_view ahead = text.substr(amp + 1, kLongestName + 1);
    std::size_t semi = ahead.find(';');
    if (semi != std::string_view::npos && append_reference(out, ahead.substr(0, semi))) {
      i = amp + 1 + semi + 1;
    } else {
      out.push_back('&');
      i = amp + 1;
    }
  }
  append_flat(out, text.substr(i));
}

void end_lines(std::string& out, std::size_t n) {
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  if (out.empty()) return;
  std::size_t have = 0;
  for (auto it = out.rbegin(); it != out.rend() && *it == '\n'; ++it) ++have;
  if (have < n) out.append(n - have, '\n');
}

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  std::string skip;  // the element whose content is being left out, or empty
  std::string name;
  std::size_t i = 0;
  while (true) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      if (skip.empty()) push_text(out, html.substr(i));
      break;
    }
    if (skip.empty()) push_text(out, html.substr(i, lt - i));
    std::size_t gt = html.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // an unfinished tag ends the text
    std::string_view tag = html.substr(lt + 1, gt - lt - 1);
    i = gt + 1;

    bool closing = !tag.empty() && tag.front() == '/';
    std::size_t p = 0;
    while (p < tag.size() && tag[p] == '/') ++p;
    name.clear();
    for (; p < tag.size() && is_ascii_alnum(tag[p]); ++p) name.push_back(ascii_lower(tag[p]));

    if (!skip.empty()) {
      if (closing && name == skip) skip.clear();
      continue;
    }
    if (name.empty()) continue;  // comments, declarations, stray "<"
    if (name == "br") {
      out.push_back('\n');
    } else if (closing) {
      if (is_one_of(name, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "table"})) {
        end_lines(out, 2);
      } else if (is_one_of(name, {"li", "tr", "div", "blockquote"})) {
        end_lines(out, 1);
      } else if (name == "td" || name == "th") {
        out.push_back(' ');
      }
    } else if (name == "li") {
      end_lines(out, 1);
      out.append("\u2022 ");
    } else if (is_one_of(name, {"head", "style", "title", "script"})) {
      // A self-closing element has no content to leave out.
      if (tag.back() != '/') skip = name;
    }
  }
  return final_pass(out);
}

}  // namespace orvel_core::html_text
