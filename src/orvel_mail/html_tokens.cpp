#include "orvel_mail/html_tokens.hpp"

#include <cstdint>
#include <functional>
#include <set>

#include "orvel_mail/html_entities.hpp"
#include "orvel_mail/text_encoding.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail::html_tokens {
namespace {

constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

bool tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_alpha(c) || ascii_digit(c); }
using orvel_text::hex_value;

// The text with CR LF and lone CR made LF and a leading U+FEFF dropped.
std::string preprocessed(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

class Tokenizer {
 public:
  Tokenizer(std::string_view in, Sink& sink) : in_(in), sink_(sink) {}

  void run() {
    while (i_ < in_.size()) {
      std::size_t lt = in_.find('<', i_);
      std::size_t stop = lt == std::string_view::npos ? in_.size() : lt;
      if (stop > i_) data_run(in_.substr(i_, stop - i_));
      if (lt == std::string_view::npos) break;
      i_ = lt + 1;
      tag_open();
    }
  }

 private:
  bool at_end() const { return i_ >= in_.size(); }
  char peek() const { return in_[i_]; }

  void chars(std::string_view run) {
    if (!run.empty()) sink_.characters(run);
  }

  // Text of the data state: references decoded, NUL kept as the data state
  // keeps it.
  void data_run(std::string_view run) {
    if (run.find('&') == std::string_view::npos) return chars(run);
    chars(decode_text(run));
  }

 public:
  // `run` with its character references decoded as the data state decodes
  // them.
  static std::string decode_text(std::string_view run) {
    std::string text;
    text.reserve(run.size());
    std::size_t k = 0;
    while (k < run.size()) {
      if (run[k] != '&') {
        text.push_back(run[k++]);
        continue;
      }
      k = reference(run, k + 1, false, text);
    }
    return text;
  }

 private:

  // A character reference whose "&" ends just before `at`, appended to
  // `out`; answers where reading goes on. In an attribute value, a named
  // reference without ";" that is followed by "=" or a letter or digit
  // stays as it is written.
  static std::size_t reference(std::string_view s, std::size_t at, bool attribute, std::string& out) {
    if (at < s.size() && s[at] == '#') return numeric_reference(s, at + 1, out);
    if (at >= s.size() || !ascii_alnum(s[at])) {
      out.push_back('&');
      return at;
    }
    std::size_t end = at;
    while (end < s.size() && end - at < html_entities::kLongestName && ascii_alnum(s[end])) ++end;
    if (end < s.size() && s[end] == ';' && end - at < html_entities::kLongestName) ++end;
    for (std::size_t len = end - at; len > 0; --len) {
      std::string_view name = s.substr(at, len);
      auto text = html_entities::named(name);
      if (!text) continue;
      std::size_t after = at + len;
      if (attribute && name.back() != ';' && after < s.size() && (s[after] == '=' || ascii_alnum(s[after]))) {
        out.push_back('&');
        out.append(name);
      } else {
        out.append(*text);
      }
      return after;
    }
    out.push_back('&');
    return at;
  }

  static std::size_t numeric_reference(std::string_view s, std::size_t at, std::string& out) {
    bool hex = at < s.size() && (s[at] == 'x' || s[at] == 'X');
    std::size_t digits = hex ? at + 1 : at;
    std::size_t k = digits;
    std::uint32_t value = 0;
    while (k < s.size() && (hex ? hex_value(s[k]) >= 0 : ascii_digit(s[k]))) {
      std::uint32_t d = static_cast<std::uint32_t>(hex ? hex_value(s[k]) : s[k] - '0');
      value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + d;
      ++k;
    }
    if (k == digits) {
      out.append(s.substr(at - 2, digits - (at - 2)));  // "&#" or "&#x" as written
      return digits;
    }
    if (k < s.size() && s[k] == ';') ++k;
    char32_t c = value;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) c = orvel_text::kReplacement;
    else if (value >= 0x80 && value < 0xA0) c = text_encoding::windows_1252(static_cast<unsigned char>(value));
    orvel_text::append_utf8(out, c);
    return k;
  }

  // Just after "<" in the data state.
  void tag_open() {
    if (at_end()) return chars("<");
    char c = peek();
    if (c == '!') {
      ++i_;
      return markup_declaration();
    }
    if (c == '/') {
      ++i_;
      if (at_end()) return chars("</");
      if (ascii_alpha(peek())) return tag(true);
      if (peek() == '>') {
        ++i_;
        return;
      }
      return bogus_comment();
    }
    if (ascii_alpha(c)) return tag(false);
    if (c == '?') return bogus_comment();
    chars("<");
  }

  void bogus_comment() {
    std::size_t gt = in_.find('>', i_);
    i_ = gt == std::string_view::npos ? in_.size() : gt + 1;
  }

  // Just after "<!".
  void markup_declaration() {
    std::string_view rest = in_.substr(i_);
    if (rest.substr(0, 2) == "--") {
      rest.remove_prefix(2);
      i_ += 2;
      if (rest.substr(0, 1) == ">") {
        i_ += 1;
        return;
      }
      if (rest.substr(0, 2) == "->") {
        i_ += 2;
        return;
      }
      std::size_t end = rest.find("-->");
      // Only a "--!>" before the first "-->" counts, so the search for it
      // stops there: many comments take one pass over the input.
      std::size_t bang = rest.substr(0, end == std::string_view::npos ? end : end + 3).find("--!>");
      if (bang < end) {
        i_ += bang + 4;
      } else if (end != std::string_view::npos) {
        i_ += end + 3;
      } else {
        i_ = in_.size();
      }
      return;
    }
    // A doctype ends at the first ">", even inside a quoted identifier;
    // so does every other declaration, CDATA included outside foreign
    // content.
    bogus_comment();
  }

  // At the first letter of a tag name.
  void tag(bool end) {
    Tag t;
    t.end = end;
    enum class St { Name, BeforeAttr, AttrName, AfterAttrName, BeforeValue, Dq, Sq, Unquoted, AfterQuoted, SelfClosing };
    St st = St::Name;
    bool drop_attr = false;
    auto start_attr = [&] {
      t.attributes.emplace_back();
      drop_attr = false;
    };
    // The names kept so far: a tag of many attributes is checked for a
    // repeated name without going over all the others each time.
    std::set<std::string, std::less<>> names;
    auto end_attr_name = [&] {
      if (!names.insert(t.attributes.back().name).second) drop_attr = true;
    };
    auto finish_attr = [&] {
      if (drop_attr && !t.attributes.empty()) t.attributes.pop_back();
      drop_attr = false;
    };
    auto append = [](std::string& to, char c) {
      if (c == '\0') to.append(kReplacementText);
      else to.push_back(orvel_text::ascii_lower(c));
    };
    while (!at_end()) {
      char c = in_[i_++];
      switch (st) {
        case St::Name:
          if (tag_space(c)) st = St::BeforeAttr;
          else if (c == '/') st = St::SelfClosing;
          else if (c == '>') return emit(t);
          else append(t.name, c);
          break;
        case St::BeforeAttr:
          if (tag_space(c)) break;
          if (c == '/' || c == '>') {
            --i_;
            st = St::AfterAttrName;
            break;
          }
          start_attr();
          if (c == '=') t.attributes.back().name.push_back('=');
          else --i_;
          st = St::AttrName;
          break;
        case St::AttrName:
          if (tag_space(c) || c == '/' || c == '>') {
            end_attr_name();
            --i_;
            st = St::AfterAttrName;
          } else if (c == '=') {
            end_attr_name();
            st = St::BeforeValue;
          } else {
            append(t.attributes.back().name, c);
          }
          break;
        case St::AfterAttrName:
          if (tag_space(c)) break;
          if (c == '/') {
            finish_attr();
            st = St::SelfClosing;
          } else if (c == '=') {
            st = St::BeforeValue;
          } else if (c == '>') {
            finish_attr();
            return emit(t);
          } else {
            finish_attr();
            start_attr();
            --i_;
            st = St::AttrName;
          }
          break;
        case St::BeforeValue:
          if (tag_space(c)) break;
          if (c == '"') st = St::Dq;
          else if (c == '\'') st = St::Sq;
          else if (c == '>') {
            finish_attr();
            return emit(t);
          } else {
            --i_;
            st = St::Unquoted;
          }
          break;
        case St::Dq:
        case St::Sq:
          if (c == (st == St::Dq ? '"' : '\'')) {
            finish_attr();
            st = St::AfterQuoted;
          } else {
            value_char(t.attributes.back().value, c);
          }
          break;
        case St::Unquoted:
          if (tag_space(c)) {
            finish_attr();
            st = St::BeforeAttr;
          } else if (c == '>') {
            finish_attr();
            return emit(t);
          } else {
            value_char(t.attributes.back().value, c);
          }
          break;
        case St::AfterQuoted:
          if (tag_space(c)) st = St::BeforeAttr;
          else if (c == '/') st = St::SelfClosing;
          else if (c == '>') return emit(t);
          else {
            --i_;
            st = St::BeforeAttr;
          }
          break;
        case St::SelfClosing:
          if (c == '>') {
            t.self_closing = true;
            return emit(t);
          }
          --i_;
          st = St::BeforeAttr;
          break;
      }
    }
    // A tag cut off by the end of the input is no token.
  }

  // One character of an attribute value (the one just read, at i_ - 1).
  void value_char(std::string& value, char c) {
    if (c == '&') {
      i_ = reference(in_, i_, true, value);
    } else if (c == '\0') {
      value.append(kReplacementText);
    } else {
      value.push_back(c);
    }
  }

  void emit(const Tag& t) {
    if (t.end) {
      sink_.tag(t);
      return;
    }
    last_start_ = t.name;
    switch (sink_.tag(t)) {
      case Next::Continue: return;
      case Next::RawText: return raw_text(false);
      case Next::RcData: return raw_text(true);
      case Next::ScriptData: return script_data();
      case Next::PlainText: return plain_text();
    }
  }

  // Whether "</" + the last start tag's name + a character that ends a tag
  // name begins at `at`.
  bool appropriate_end_tag(std::size_t at) const {
    std::size_t n = last_start_.size();
    if (at + 2 + n >= in_.size() || in_[at] != '<' || in_[at + 1] != '/') return false;
    if (!orvel_text::ascii_iequals(in_.substr(at + 2, n), last_start_)) return false;
    char c = in_[at + 2 + n];
    return tag_space(c) || c == '/' || c == '>';
  }

  // Reads the appropriate end tag at `at` from its name on.
  void end_tag_at(std::size_t at) {
    i_ = at + 2;
    tag(true);
  }

  // `text` with NUL as U+FFFD.
  void replaced_run(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return chars(text);
    std::string fixed;
    for (char c : text) {
      if (c == '\0') fixed.append(kReplacementText);
      else fixed.push_back(c);
    }
    chars(fixed);
  }

  // Text up to the appropriate end tag; each "<" that begins none starts a
  // run of its own, and NUL is U+FFFD. RCDATA (`references`) decodes
  // character references in it too.
  void raw_text(bool references) {
    std::size_t run = i_;
    auto flush = [&](std::size_t to) {
      if (to <= run) return;
      std::string_view text = in_.substr(run, to - run);
      if (!references || text.find('&') == std::string_view::npos) return replaced_run(text);
      replaced_run(decode_text(text));
    };
    while (true) {
      std::size_t lt = in_.find('<', i_);
      if (lt == std::string_view::npos) {
        flush(in_.size());
        i_ = in_.size();
        return;
      }
      if (appropriate_end_tag(lt)) {
        flush(lt);
        return end_tag_at(lt);
      }
      flush(lt);
      run = lt;
      i_ = lt + 1;
    }
  }

  // Everything that is left, as text: nothing ends the plain-text state.
  void plain_text() {
    replaced_run(in_.substr(i_));
    i_ = in_.size();
  }

  // Whether the letters at `at` spell "script" and end there with a
  // character that ends a tag name; `after` receives where they end.
  bool script_word(std::size_t at, std::size_t& after) const {
    std::size_t k = at;
    while (k < in_.size() && ascii_alpha(in_[k])) ++k;
    after = k;
    if (k >= in_.size()) return false;
    char c = in_[k];
    return orvel_text::ascii_iequals(in_.substr(at, k - at), "script") && (tag_space(c) || c == '/' || c == '>');
  }

  // Script text up to its end tag, with the escaped forms ("<!--" ... "-->",
  // and a "<script>" inside them) that keep "</script>" from ending it.
  void script_data() {
    enum class Sc { Plain, Escaped, DoubleEscaped };
    Sc st = Sc::Plain;
    std::size_t start = i_;
    std::size_t k = i_;
    std::size_t dashes = 0;  // "-" just read in an escaped state
    while (k < in_.size()) {
      char c = in_[k];
      if (st == Sc::Plain) {
        if (c == '<' && appropriate_end_tag(k)) {
          chars(in_.substr(start, k - start));
          return end_tag_at(k);
        }
        if (c == '<' && in_.substr(k, 4) == "<!--") {
          st = Sc::Escaped;
          k += 4;
          dashes = 2;
          continue;
        }
        ++k;
        continue;
      }
      if (c == '-') {
        ++dashes;
        ++k;
        continue;
      }
      if (c == '>' && dashes >= 2) {
        st = Sc::Plain;
        dashes = 0;
        ++k;
        continue;
      }
      dashes = 0;
      if (c != '<') {
        ++k;
        continue;
      }
      if (st == Sc::Escaped) {
        if (appropriate_end_tag(k)) {
          chars(in_.substr(start, k - start));
          return end_tag_at(k);
        }
        std::size_t after = 0;
        if (k + 1 < in_.size() && ascii_alpha(in_[k + 1]) && script_word(k + 1, after)) {
          st = Sc::DoubleEscaped;
          k = after;
          continue;
        }
        ++k;
        continue;
      }
      // Double escaped: "</script" followed by an end of name goes back to
      // escaped.
      std::size_t after = 0;
      if (k + 2 < in_.size() && in_[k + 1] == '/' && script_word(k + 2, after)) {
        st = Sc::Escaped;
        k = after;
        continue;
      }
      ++k;
    }
    chars(in_.substr(start));
    i_ = in_.size();
  }

  std::string_view in_;
  Sink& sink_;
  std::size_t i_ = 0;
  std::string last_start_;
};

}  // namespace

std::string decode_references(std::string_view text) { return Tokenizer::decode_text(text); }

void tokenize(std::string_view text, Sink& sink) {
  std::string in = preprocessed(text);
  Tokenizer(in, sink).run();
}

}  // namespace orvel_mail::html_tokens
