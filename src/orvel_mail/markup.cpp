// Collects JSON-LD texts and microdata items while the tokenizer walks the
// HTML once; every collection is bounded so hostile mail costs one pass.

#include "orvel_mail/markup.hpp"

#include <algorithm>
#include <array>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail::markup {

namespace {

namespace tok = html_tokens;

constexpr std::size_t kMaxHtml = 8388608;
constexpr std::size_t kMaxJson = 8;
constexpr std::size_t kMaxJsonBytes = 65536;
constexpr std::size_t kMaxItems = 64;
constexpr std::size_t kMaxProps = 64;
constexpr std::size_t kMaxFrames = 64;
constexpr std::size_t kMaxTypes = 4;
constexpr std::size_t kTypeChars = 128;
constexpr std::size_t kNameChars = 64;
constexpr std::size_t kValueChars = 4096;
constexpr std::size_t kPendingBytes = 2047;  // a pending text takes more while at most this long
constexpr std::size_t kRunChars = 512;

// The first `n` characters of `s`.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < s.size() && taken < n; ++taken) {
    char32_t cp;
    i += orvel_text::next_char(s, i, cp);
  }
  return s.substr(0, std::min(i, s.size()));
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::vector<std::string_view> ascii_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

const std::string* attribute(const tok::Tag& t, std::string_view name) {
  for (const auto& a : t.attributes)
    if (a.name == name) return &a.value;
  return nullptr;
}

// Whether the attribute's value, lower-cased, holds one of `words` as a word.
bool has_word(const tok::Tag& t, std::string_view name, std::initializer_list<std::string_view> words) {
  const std::string* value = attribute(t, name);
  if (value == nullptr) return false;
  const std::string lower = orvel_text::ascii_lower(*value);
  for (auto w : ascii_words(lower))
    if (std::find(words.begin(), words.end(), w) != words.end()) return true;
  return false;
}

bool is_void(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kVoid = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
      "source", "track", "wbr"};
  return std::find(kVoid.begin(), kVoid.end(), name) != kVoid.end();
}

// The attribute that holds the property value of these elements.
std::string_view value_attribute(std::string_view name) {
  if (name == "a" || name == "area" || name == "link") return "href";
  if (name == "meta") return "content";
  if (name == "time") return "datetime";
  if (name == "data" || name == "meter") return "value";
  return {};
}

std::string normalised(std::string_view text) {
  std::string out;
  for (auto word : orvel_text::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

bool mentions_schema(std::string_view text) noexcept {
  constexpr std::string_view kName = "schema.org";
  if (text.size() < kName.size()) return false;
  for (std::size_t i = 0; i + kName.size() <= text.size(); ++i) {
    if (orvel_text::ascii_lower(text[i]) != 's') continue;
    if (orvel_text::ascii_iequals(text.substr(i, kName.size()), kName)) return true;
  }
  return false;
}

std::string unescape(std::string_view text) { return tok::decode_references(text); }

Markup extract(std::string_view html) {
  if (html.size() > kMaxHtml || !mentions_schema(html)) return {};
  Sink sink;
  tok::tokenize(html, sink);
  sink.close_to(0);
  return std::move(sink).take();
}

tok::Next Sink::tag(const tok::Tag& t) {
  if (t.end) {
    end(t);
    return tok::Next::Continue;
  }
  if (has_word(t, "id", {"divrplyfwdmsg", "appendonsend"})) after_separator_ = true;
  if (!quote_ && (t.name == "blockquote" ||
                  has_word(t, "class", {"gmail_quote", "yahoo_quoted", "moz-cite-prefix"}) ||
                  has_word(t, "type", {"cite"})))
    quote_ = frames_.size() + 1;
  const std::string_view n = t.name;
  if (n == "title" || n == "textarea") return tok::Next::RcData;
  if (n == "xmp" || n == "style" || n == "iframe" || n == "noembed" || n == "noframes" || n == "noscript")
    return tok::Next::RawText;
  if (n == "plaintext") return tok::Next::PlainText;
  if (n == "script") {
    const std::string* type = attribute(t, "type");
    if (!after_separator_ && !quote_ && type != nullptr &&
        orvel_text::ascii_lower(*type).find("ld+json") != std::string::npos &&
        markup_.json.size() < kMaxJson) {
      script_ = Script::Collecting;
      script_text_.clear();
    }
    return tok::Next::ScriptData;
  }
  start(t);
  return tok::Next::Continue;
}

void Sink::start(const tok::Tag& t) {
  std::optional<std::string> prop;
  if (const std::string* p = attribute(t, "itemprop")) {
    const auto words = ascii_words(*p);
    if (!words.empty()) prop = std::string(first_chars(words.front(), kNameChars));
  }
  std::optional<std::size_t> enclosing;
  for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
    if (f->item) {
      enclosing = f->item;
      break;
    }
  }
  std::optional<std::size_t> opened;
  if (!after_separator_ && !quote_ && attribute(t, "itemscope") != nullptr &&
      markup_.items.size() < kMaxItems) {
    MicroItem item;
    if (const std::string* type = attribute(t, "itemtype")) {
      for (auto w : ascii_words(*type)) {
        if (item.types.size() == kMaxTypes) break;
        item.types.emplace_back(first_chars(w, kTypeChars));
      }
    }
    item.top = !prop || !enclosing;
    opened = markup_.items.size();
    markup_.items.push_back(std::move(item));
    if (prop && enclosing) add(*enclosing, *prop, MicroValue{MicroValue::Item{*opened}});
  }
  const bool closed = is_void(t.name) || t.self_closing || frames_.size() >= kMaxFrames;
  if (!opened && prop && enclosing) {
    const std::string_view from = value_attribute(t.name);
    const std::string* value = from.empty() ? nullptr : attribute(t, from);
    if (value != nullptr) {
      add(*enclosing, *prop,
          MicroValue{MicroValue::Text{std::string(first_chars(*value, kValueChars))}});
    } else if (!closed) {
      pending_.push_back(Pending{frames_.size() + 1, *enclosing, std::move(*prop), {}});
    }
  }
  if (!closed) frames_.push_back(Frame{opened, t.name});
}

void Sink::end(const tok::Tag& t) {
  if (t.name == "script") {
    if (script_ == Script::Collecting) markup_.json.push_back(std::move(script_text_));
    script_text_.clear();
    script_ = Script::Idle;
    return;
  }
  for (std::size_t k = frames_.size(); k > 0; --k) {
    if (frames_[k - 1].name == t.name) {
      close_to(k - 1);
      return;
    }
  }
}

void Sink::characters(std::string_view run) {
  if (script_ == Script::Collecting) {
    if (script_text_.size() + run.size() > kMaxJsonBytes) {
      script_text_.clear();
      script_ = Script::Abandoned;
    } else {
      script_text_.append(run);
    }
    return;
  }
  if (script_ == Script::Abandoned) return;
  if (pending_.empty()) return;
  const std::string_view head = first_chars(run, kRunChars);
  for (auto& p : pending_)
    if (p.text.size() <= kPendingBytes) p.text.append(head);
}

void Sink::close_to(std::size_t n) {
  if (quote_ && n < *quote_) quote_.reset();
  if (frames_.size() > n) frames_.resize(n);
  while (!pending_.empty() && pending_.back().depth > n) {
    Pending p = std::move(pending_.back());
    pending_.pop_back();
    add(p.item, std::move(p.name), MicroValue{MicroValue::Text{normalised(p.text)}});
  }
}

void Sink::add(std::size_t item, std::string name, MicroValue value) {
  if (item >= markup_.items.size()) return;
  auto& props = markup_.items[item].props;
  if (props.size() >= kMaxProps) return;
  props.emplace_back(std::move(name), std::move(value));
}

}  // namespace orvel_mail::markup
