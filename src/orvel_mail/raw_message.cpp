#include "orvel_mail/raw_message.hpp"

#include <algorithm>
#include <charconv>

#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail {

namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trim_end(std::string_view s) noexcept {
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

bool token_byte(char c) noexcept {
  if (c < '!' || c > '~') return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// One line of a raw message: its text and its text with the line end (LF, CR or CRLF).
struct Line {
  std::string_view text, whole;
};

// The line that starts at `at` (< s.size()).
Line line_at(std::string_view s, std::size_t at) noexcept {
  std::size_t end = at;
  while (end < s.size() && s[end] != '\n' && s[end] != '\r') ++end;
  std::size_t next = end;
  if (next < s.size()) next += (s[next] == '\r' && next + 1 < s.size() && s[next + 1] == '\n') ? 2 : 1;
  return {s.substr(at, end - at), s.substr(at, next - at)};
}

// The name of a header field line, when the line is one: no leading space, tab or
// colon, a colon after the first byte, the name without trailing white space.
std::optional<std::string_view> field_name(std::string_view line) noexcept {
  if (line.empty() || is_blank(line[0]) || line[0] == ':') return std::nullopt;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return trim_end(line.substr(0, colon));
}

bool printable_name(std::string_view name) noexcept {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '!' && c <= '~'; });
}

// The position after the comments and white space from `at`, within `end`.
std::size_t skip_cfws(std::string_view s, std::size_t end, std::size_t at) noexcept {
  while (at < end) {
    const char c = s[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (c == '(') {
      std::size_t depth = 0;
      while (at < end) {
        const char d = s[at];
        if (d == '\\') {
          at += 2;
          continue;
        }
        ++at;
        if (d == '(') ++depth;
        if (d == ')' && --depth == 0) break;
      }
    } else {
      break;
    }
  }
  return std::min(at, end);
}

// A Content-Type value: the lower-cased type and its parameters; none when
// it does not read.
struct ContentType {
  std::string type;
  MimeParams params;
};

std::optional<std::pair<std::string, std::size_t>> parameter_value(std::string_view s, std::size_t at) {
  if (at < s.size() && s[at] == '"') {
    std::string value;
    for (++at; at < s.size(); ++at) {
      if (s[at] == '\\') {
        if (++at < s.size()) value += s[at];
        continue;
      }
      if (s[at] == '"') return std::pair{std::move(value), at + 1};
      value += s[at];
    }
    return std::nullopt;
  }
  auto token = mime_token(s, s.size(), at);
  if (!token || token->second - token->first.size() != at) return std::nullopt;
  return std::pair{std::string(token->first), token->second};
}

std::optional<ContentType> content_type(std::string_view block) {
  if (field_count(block, "content-type") != 1) return std::nullopt;
  const auto value = field_value(block, "content-type");
  if (!value) return std::nullopt;
  const std::string_view v = *value;
  const auto type = mime_token(v, v.size(), 0);
  if (!type) return std::nullopt;
  std::size_t at = skip_cfws(v, v.size(), type->second);
  if (at >= v.size() || v[at] != '/') return std::nullopt;
  const auto sub = mime_token(v, v.size(), at + 1);
  if (!sub) return std::nullopt;
  at = skip_cfws(v, v.size(), sub->second);
  if (at < v.size() && v[at] != ';') return std::nullopt;
  ContentType out;
  out.type = orvel_text::ascii_lower(std::string(type->first) + "/" + std::string(sub->first));

  // The rest cut at each ";" outside quoted strings and comments.
  std::vector<std::string_view> pieces;
  std::size_t begin = at;
  bool quoted = false;
  std::size_t comment = 0;
  for (std::size_t i = at; i <= v.size(); ++i) {
    if (i == v.size() || (v[i] == ';' && !quoted && comment == 0)) {
      if (i > begin) pieces.push_back(v.substr(begin, i - begin));
      begin = i + 1;
      continue;
    }
    const char c = v[i];
    if ((quoted || comment > 0) && c == '\\') {
      ++i;
    } else if (comment == 0 && c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++comment;
    } else if (!quoted && c == ')' && comment > 0) {
      --comment;
    }
  }
  for (std::string_view piece : pieces) {
    const std::size_t start = skip_cfws(piece, piece.size(), 0);
    if (start == piece.size()) continue;
    const auto name = mime_token(piece, piece.size(), start);
    if (!name) return std::nullopt;
    std::size_t p = skip_cfws(piece, piece.size(), name->second);
    if (p >= piece.size() || piece[p] != '=') return std::nullopt;
    p = skip_cfws(piece, piece.size(), p + 1);
    auto value = parameter_value(piece, p);
    if (!value) return std::nullopt;
    if (skip_cfws(piece, piece.size(), value->second) != piece.size()) return std::nullopt;
    out.params.emplace_back(std::string(name->first), std::move(value->first));
  }
  return out;
}

// Whether `line` (without its LF) is a delimiter line of `boundary`, and a closing one.
std::optional<bool> delimiter(std::string_view line, std::string_view boundary) noexcept {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("--") || line.substr(2).substr(0, boundary.size()) != boundary) return std::nullopt;
  std::string_view rest = line.substr(2 + boundary.size());
  const auto only_blanks = [](std::string_view s) { return std::ranges::all_of(s, is_blank); };
  if (rest.starts_with("--") && only_blanks(rest.substr(2))) return true;
  if (only_blanks(rest)) return false;
  return std::nullopt;
}

}  // namespace

std::string fold_addresses(std::string raw) {
  if (raw.size() <= 3) return raw;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return raw;
  const std::string_view header = std::string_view(raw).substr(0, end);
  if (!orvel_text::valid_utf8(header)) return raw;

  // Each field as (start, end) in the header, continuation lines included.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t at = 0; at <= header.size();) {
    std::size_t next = header.find("\r\n", at);
    if (next == std::string_view::npos) next = header.size();
    if (!spans.empty() && next > at && is_blank(header[at])) {
      spans.back().second = next;
    } else {
      spans.emplace_back(at, next);
    }
    at = next + 2;
  }

  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (const auto& [begin_at, end_at] : spans) {
    const std::string_view field = header.substr(begin_at, end_at - begin_at);
    const std::string name = orvel_text::ascii_lower(field.substr(0, field.find(':')));
    bool long_line = false;
    for (std::size_t at = 0; at <= field.size();) {
      std::size_t next = field.find("\r\n", at);
      if (next == std::string_view::npos) next = field.size();
      long_line = long_line || next - at > 78;
      at = next + 2;
    }
    if (!long_line || (name != "to" && name != "cc" && name != "bcc" && name != "reply-to")) {
      out += field;
      out += "\r\n";
      continue;
    }
    std::string flat;
    flat.reserve(field.size());
    for (std::size_t at = 0; at <= field.size();) {
      std::size_t next = field.find("\r\n", at);
      if (next == std::string_view::npos) next = field.size();
      flat += field.substr(at, next - at);
      at = next + 2;
    }
    std::vector<std::string_view> words;
    const std::string_view f = flat;
    bool bracket = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= f.size(); ++i) {
      if (i == f.size() || (f[i] == ' ' && !bracket)) {
        if (i > begin) words.push_back(f.substr(begin, i - begin));
        begin = i + 1;
        continue;
      }
      if (f[i] == '<') bracket = true;
      if (f[i] == '>') bracket = false;
    }
    std::size_t line = 0;
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (k == 0) {
        out += words[k];
        line = words[k].size();
      } else if (line + 1 + words[k].size() <= 78) {
        out += ' ';
        out += words[k];
        line += 1 + words[k].size();
      } else {
        out += "\r\n ";
        out += words[k];
        line = 1 + words[k].size();
      }
    }
    out += "\r\n";
  }
  out.resize(out.size() - 2);
  out.append(std::string_view(raw).substr(end));
  return out;
}

std::pair<std::string_view, std::string_view> head_and_body(std::string_view raw) {
  bool after_field = false;
  for (std::size_t at = 0; at < raw.size();) {
    const Line line = line_at(raw, at);
    if (line.text.empty()) {
      const std::size_t cut = at + line.whole.size();
      return {raw.substr(0, cut), raw.substr(cut)};
    }
    if (is_blank(line.text[0])) {
      if (!after_field) return {raw.substr(0, at), raw.substr(at)};
    } else {
      const auto name = field_name(line.text);
      after_field = name && printable_name(*name);
    }
    at += line.whole.size();
  }
  return {raw, raw.substr(raw.size())};
}

std::size_t field_count(std::string_view block, std::string_view name) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < block.size();) {
    const Line line = line_at(block, at);
    const auto found = field_name(line.text);
    if (found && !found->empty() && orvel_text::ascii_iequals(*found, name)) ++count;
    at += line.whole.size();
  }
  return count;
}

std::optional<std::string> field_value(std::string_view block, std::string_view name) {
  std::optional<std::string> value;
  for (std::size_t at = 0; at < block.size();) {
    const Line line = line_at(block, at);
    at += line.whole.size();
    if (value) {
      if (line.text.empty() || !is_blank(line.text[0])) break;
      *value += ' ';
      *value += trim(line.text);
      continue;
    }
    const auto found = field_name(line.text);
    if (found && !found->empty() && orvel_text::ascii_iequals(*found, name))
      value = std::string(trim(line.text.substr(line.text.find(':') + 1)));
  }
  return value;
}

std::optional<std::pair<std::string_view, std::size_t>> mime_token(std::string_view bytes, std::size_t end,
                                                                   std::size_t start) {
  end = std::min(end, bytes.size());
  std::size_t at = skip_cfws(bytes, end, std::min(start, end));
  if (at >= end) return std::nullopt;
  const std::size_t begin = at;
  while (at < end && token_byte(bytes[at])) ++at;
  if (at == begin) return std::nullopt;
  return std::pair{bytes.substr(begin, at - begin), at};
}

std::optional<std::string> mime_boundary(const MimeParams& params) {
  std::optional<std::string> plain, extended;
  std::vector<std::pair<std::uint32_t, std::string>> sections;
  for (const auto& [raw_name, value] : params) {
    const std::string name = orvel_text::ascii_lower(raw_name);
    if (name == "boundary") {
      if (!plain) plain = value;
    } else if (name == "boundary*") {
      if (!extended) extended = rfc2231(value, true);
    } else if (name.starts_with("boundary*")) {
      std::string_view number = std::string_view(name).substr(9);
      const bool encoded = number.ends_with('*');
      if (encoded) number.remove_suffix(1);
      if (number.starts_with('+')) number.remove_prefix(1);
      std::uint32_t n = 0;
      const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
      if (number.empty() || ec != std::errc{} || ptr != number.data() + number.size()) continue;
      sections.emplace_back(n, encoded ? rfc2231(value, n == 0) : value);
    }
  }
  if (extended) return extended;
  if (!sections.empty()) {
    std::ranges::stable_sort(sections, {}, &std::pair<std::uint32_t, std::string>::first);
    std::string joined;
    for (const auto& s : sections) joined += s.second;
    return joined;
  }
  return plain;
}

std::string rfc2231(std::string_view value, bool first) {
  if (first) {
    const std::size_t one = value.find('\'');
    const std::size_t two = one == std::string_view::npos ? one : value.find('\'', one + 1);
    if (two != std::string_view::npos) value.remove_prefix(two + 1);
  }
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const int hi = orvel_text::hex_value(value[i + 1]), lo = orvel_text::hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

std::string without_bcc(std::string_view raw, std::uint32_t depth) {
  const auto [block, body] = head_and_body(raw);
  std::string out;
  out.reserve(raw.size());
  bool dropping = false;
  for (std::size_t at = 0; at < block.size();) {
    const Line line = line_at(block, at);
    at += line.whole.size();
    if (!line.text.empty() && is_blank(line.text[0])) {
      if (!dropping) out += line.whole;
      continue;
    }
    dropping = false;
    if (!line.text.empty() && line.text[0] != ':') {
      if (const std::size_t colon = line.text.find(':'); colon != std::string_view::npos) {
        const std::string_view name = trim_end(line.text.substr(0, colon));
        dropping = printable_name(name) &&
                   (orvel_text::ascii_iequals(name, "bcc") || orvel_text::ascii_iequals(name, "resent-bcc"));
      }
    }
    if (!dropping) out += line.whole;
  }
  out += inside(block, body, depth);
  return out;
}

std::string inside(std::string_view block, std::string_view body, std::uint32_t depth) {
  if (depth >= kMostMessageDepth) return std::string(body);
  const auto type = content_type(block);
  if (!type) return std::string(body);
  if (type->type == "message/rfc822" || type->type == "message/global") return nested(block, body, depth);
  if (!type->type.starts_with("multipart/")) return std::string(body);
  const auto boundary = mime_boundary(type->params);
  if (!boundary || boundary->empty()) return std::string(body);

  struct Delimiter {
    std::size_t begin, end;  // the line with its LF
    bool closing;
  };
  std::vector<Delimiter> delimiters;
  for (std::size_t at = 0; at < body.size();) {
    std::size_t lf = body.find('\n', at);
    const std::size_t next = lf == std::string_view::npos ? body.size() : lf + 1;
    if (const auto closing = delimiter(body.substr(at, (lf == std::string_view::npos ? body.size() : lf) - at), *boundary))
      delimiters.push_back({at, next, *closing});
    at = next;
  }
  if (delimiters.empty()) return std::string(body);

  const bool digest = type->type == "multipart/digest";
  std::string out;
  out.reserve(body.size());
  out += body.substr(0, delimiters.front().begin);
  for (std::size_t k = 0; k < delimiters.size(); ++k) {
    const Delimiter& d = delimiters[k];
    out += body.substr(d.begin, d.end - d.begin);
    if (d.closing) {
      out += body.substr(d.end);
      break;
    }
    const std::size_t part_end = k + 1 < delimiters.size() ? delimiters[k + 1].begin : body.size();
    const auto [part_block, part_body] = head_and_body(body.substr(d.end, part_end - d.end));
    out += part_block;
    if (digest && field_count(part_block, "content-type") == 0) {
      out += nested(part_block, part_body, depth + 1);
    } else {
      out += inside(part_block, part_body, depth + 1);
    }
  }
  return out;
}

std::string nested(std::string_view block, std::string_view body, std::uint32_t depth) {
  if (depth >= kMostMessageDepth) return std::string(body);
  const std::size_t encodings = field_count(block, "content-transfer-encoding");
  if (encodings > 1) return std::string(body);
  if (encodings == 1) {
    const auto value = field_value(block, "content-transfer-encoding");
    if (!value) return std::string(body);
    const auto token = mime_token(*value, value->size(), 0);
    if (!token) return std::string(body);
    const std::string name = orvel_text::ascii_lower(token->first);
    if (name != "7bit" && name != "8bit" && name != "binary") return std::string(body);
  }
  return without_bcc(body, depth + 1);
}

}  // namespace orvel_mail
