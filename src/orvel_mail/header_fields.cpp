#include "orvel_mail/header_fields.hpp"

#include <algorithm>
#include <cstdio>

#include "orvel_mail/base64.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail {

namespace {

constexpr std::size_t kLine = 76;
constexpr std::string_view kWordStart = "=?utf-8?b?";
constexpr std::string_view kWordEnd = "?=";

// Writes one field value, keeping the length of the current line and the
// spaces not yet written, so that a fold can put them at the start of the
// next line instead.
class Writer {
 public:
  Writer(std::string& out, std::size_t line) : out_(out), line_(line) {}

  void space() { ++spaces_; }
  bool has_spaces() const { return spaces_ > 0; }
  void forget_spaces() { spaces_ = 0; }
  std::size_t line() const { return line_; }

  void write(std::string_view s) {
    if (!s.empty()) can_break_ = true;
    out_.append(spaces_, ' ');
    line_ += spaces_ + s.size();
    spaces_ = 0;
    out_ += s;
  }

  void new_line() {
    out_ += "\r\n";
    line_ = 0;
    can_break_ = false;
  }

  // Writes `s`, breaking the line at its spaces before a word that would
  // carry it past 76 characters.
  void folding(std::string_view s) {
    while (!s.empty()) {
      if (s.front() == ' ') {
        space();
        s.remove_prefix(1);
        continue;
      }
      const std::size_t cut = std::min(s.find(' '), s.size());
      const std::string_view word = s.substr(0, cut);
      if (can_break_ && spaces_ > 0 && line_ + spaces_ + word.size() > kLine) new_line();
      write(word);
      s.remove_prefix(cut);
    }
  }

  // `s` as encoded words, each as long as the line leaves room for.
  void encoded(std::string_view s) {
    bool wrote = false;
    while (!s.empty()) {
      const std::size_t used = kWordStart.size() + kWordEnd.size() + line_ + 2;
      const std::size_t room = used > kLine ? 0 : (kLine - used) / 4 * 3;
      std::size_t take = whole_chars(s, room);
      if (take == 0) {
        if (wrote || has_spaces()) {
          new_line();
          if (!has_spaces()) space();
          take = whole_chars(s, (kLine - kWordStart.size() - kWordEnd.size() - 2 - 1) / 4 * 3);
        } else {
          take = orvel_text::decode(s, 0).len;  // the header cannot break here
        }
      }
      write(kWordStart);
      write(base64::encode(s.substr(0, take)));
      write(kWordEnd);
      s.remove_prefix(take);
      wrote = true;
    }
  }

 private:
  // The bytes of the whole characters at the start of `s` that fit `room`.
  static std::size_t whole_chars(std::string_view s, std::size_t room) {
    std::size_t n = 0;
    while (n < s.size()) {
      const std::size_t len = orvel_text::decode(s, n).len;
      if (n + len > room) break;
      n += len;
    }
    return n;
  }

  std::string& out_;
  std::size_t line_;
  std::size_t spaces_ = 0;
  bool can_break_ = false;
};

bool plain_byte(unsigned char c) noexcept { return c != 0 && c != '\n' && c != '\r' && c < 128; }

void text_value(Writer& w, std::string_view value) {
  std::string pending;  // words to be encoded, with their spaces
  const auto flush = [&] {
    if (pending.empty()) return;
    const std::string_view run = pending;
    const std::size_t kept = run.find_last_not_of(' ') + 1;
    w.encoded(run.substr(0, kept));
    for (std::size_t i = kept; i < run.size(); ++i) w.space();
    pending.clear();
  };
  while (!value.empty()) {
    const std::size_t cut = std::min(value.find(' '), value.size() - 1) + 1;
    const std::string_view word = value.substr(0, cut);
    value.remove_prefix(cut);
    if (std::ranges::all_of(word, [](char c) { return plain_byte(static_cast<unsigned char>(c)); })) {
      flush();
      w.folding(word);
    } else {
      pending += word;
    }
  }
  flush();
}

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void display_name(Writer& w, std::string_view name) {
  enum { Plain, Quoted, Escaped, Encoded } how = Plain;
  for (char c : name) {
    if (alnum(c) || in("-_.", c)) continue;
    if (c == ' ' && how == Plain) how = Quoted;
    else if (c == ' ') continue;
    else if ((c == '"' || c == '\\') && how != Encoded) how = Escaped;
    else {
      how = Encoded;
      break;
    }
  }
  switch (how) {
    case Plain:
      w.write(name);
      return;
    case Quoted:
      w.write("\"");
      w.folding(name);
      w.write("\"");
      return;
    case Escaped: {
      std::string escaped;
      for (char c : name) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
      }
      w.write("\"");
      w.folding(escaped);
      w.write("\"");
      return;
    }
    case Encoded:
      w.encoded(name);
      return;
  }
}

}  // namespace

std::string text_field(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 16);
  out += name;
  out += ": ";
  Writer w(out, name.size() + 2);
  text_value(w, value);
  out += "\r\n";
  return out;
}

std::string mailbox_field(std::string_view name, const std::vector<Mailbox>& mailboxes) {
  std::string out;
  out += name;
  out += ": ";
  Writer w(out, name.size() + 2);
  bool first = true;
  for (const Mailbox& m : mailboxes) {
    if (!first) {
      w.write(",");
      w.space();
    }
    first = false;
    if (m.name) {
      display_name(w, *m.name);
      w.space();
      w.write("<");
    }
    w.write(m.address);
    if (m.name) w.write(">");
  }
  out += "\r\n";
  return out;
}

std::string attachment_disposition(std::string_view filename) {
  constexpr std::string_view kName = "Content-Disposition";
  std::string out;
  out += kName;
  out += ": ";
  Writer w(out, kName.size() + 2);
  w.write("attachment;");
  w.space();
  const bool plain = std::ranges::all_of(filename, [](char c) { return c >= ' ' && c < 127; });
  const auto escaped = [](std::string_view s) {
    std::string e;
    for (char c : s) {
      if (c == '"' || c == '\\') e += '\\';
      e += c;
    }
    return e;
  };
  if (plain && w.line() + std::string_view("filename=\"\"\r\n").size() + filename.size() <= kLine) {
    w.folding("filename");
    w.write("=\"");
    w.write(escaped(filename));
    w.write("\"");
  } else if (plain) {
    w.new_line();
    w.forget_spaces();
    for (std::size_t i = 0;; ++i) {
      w.write(" filename*" + std::to_string(i) + "=\"");
      const std::size_t room = kLine - w.line() - 3;
      const std::string_view piece = filename.substr(0, room);
      w.write(escaped(piece));
      w.write("\"");
      filename.remove_prefix(piece.size());
      if (filename.empty()) break;
      w.write(";");
      w.new_line();
    }
  } else {
    w.new_line();
    w.forget_spaces();
    std::size_t at = 0;
    for (std::size_t i = 0;; ++i) {
      w.write(" filename*" + std::to_string(i) + "*=");
      if (i == 0) w.write("utf-8''");
      while (at < filename.size() && w.line() < kLine - 15) {
        const std::size_t len = orvel_text::decode(filename, at).len;
        for (char c : filename.substr(at, len)) {
          if (alnum(c) || in("-_.", c)) {
            w.write(std::string_view(&c, 1));
          } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            w.write(hex);
          }
        }
        at += len;
      }
      if (at >= filename.size()) break;
      w.write(";");
      w.new_line();
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace orvel_mail
