#include "source_imap/mime/parts.hpp"

#include <gmime/gmime.h>

#include <charconv>
#include <cstddef>
#include <span>

#include "orvel_mail/encoded_words.hpp"
#include "orvel_mail/gmime_message.hpp"
#include "orvel_mail/html_body.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace source_imap::mime {

namespace {

using orvel_source::Part;
using orvel_source::SourceError;
using orvel_text::ascii_iequals;
using wire::Value;

// Readable text of bytes from outside: invalid UTF-8 becomes U+FFFD.
std::string lossy(std::string_view bytes) {
  std::string out;
  orvel_text::append_lossy_utf8(out, bytes);
  return out;
}

// The bytes of a string, atom or number; none for NIL and lists.
std::optional<std::string_view> text_of(const Value& v) {
  if (v.kind == Value::Kind::Nil || v.kind == Value::Kind::List) return std::nullopt;
  return std::string_view(v.text);
}

const Value* item(const Value& v, std::size_t i) { return i < v.items.size() ? &v.items[i] : nullptr; }

// A parameter list: (key value key value ...); NIL and anything else is none.
std::vector<Parameter> parameters_of(const Value* v) {
  std::vector<Parameter> out;
  if (v == nullptr || v->kind != Value::Kind::List) return out;
  out.reserve(v->items.size() / 2);
  for (std::size_t i = 0; i + 1 < v->items.size(); i += 2) {
    auto k = text_of(v->items[i]);
    auto val = text_of(v->items[i + 1]);
    out.emplace_back(std::string(k.value_or("")), std::string(val.value_or("")));
  }
  return out;
}

struct Disposition {
  std::string_view type;
  std::vector<Parameter> parameters;
};

// body-fld-dsp: ("type" (params)) or NIL.
std::optional<Disposition> disposition_of(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::List || v->items.empty()) return std::nullopt;
  auto type = text_of(v->items[0]);
  if (!type) return std::nullopt;
  return Disposition{*type, parameters_of(item(*v, 1))};
}

const Parameter* find(const std::vector<Parameter>& parameters, std::string_view key) {
  for (const Parameter& p : parameters)
    if (ascii_iequals(p.first, key)) return &p;
  return nullptr;
}

void percent_decode(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = orvel_text::hex_value(in[i + 1]), lo = orvel_text::hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
}

// charset'language'text; fewer than two apostrophes: no charset, all text.
std::pair<std::string, std::string_view> split_extended(std::string_view value) {
  const std::size_t first = value.find('\'');
  const std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return {std::string(), value};
  return {lossy(value.substr(0, first)), value.substr(second + 1)};
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
  if (charset.empty()) return lossy(bytes);
  return orvel_mail::html_body::decode(std::as_bytes(std::span(bytes.data(), bytes.size())), charset);
}

constexpr std::string_view kUnnamed = "unnamed part";
constexpr std::string_view kUnknown = "unknown";

}  // namespace

bool token(std::string_view text) noexcept {
  if (text.empty() || text.size() > 80) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string words(std::string_view text) {
  // The parser reads C strings: a NUL would cut the text short.
  if (text.find("=?") == std::string_view::npos || text.find('\0') != std::string_view::npos) return std::string(text);
  const std::optional<std::string> merged = orvel_mail::join_encoded_words(text);
  std::string block = "Subject: ";
  block += merged ? *merged : text;
  block += "\r\n\r\n";
  const orvel_mail::gmime::Message message = orvel_mail::gmime::read_message(block);
  if (!message) return std::string(text);
  std::optional<std::string> subject;
  if (const char* s = g_mime_message_get_subject(message.get())) subject = lossy(s);
  return subject ? std::move(*subject) : std::string(text);
}

std::optional<std::string> param(const std::vector<Parameter>& parameters, std::string_view name) {
  std::string key(name);
  key += '*';
  if (const Parameter* p = find(parameters, key)) {
    auto [charset, text] = split_extended(p->second);
    std::string bytes;
    percent_decode(text, bytes);
    return decode_charset(bytes, charset);
  }
  std::string buffer, charset;
  for (int i = 0; i < 64; ++i) {
    const std::string plain = std::string(name) + '*' + std::to_string(i);
    if (const Parameter* p = find(parameters, plain + '*')) {
      std::string_view segment = p->second;
      if (i == 0) {
        auto split = split_extended(segment);
        charset = std::move(split.first);
        segment = split.second;
      }
      percent_decode(segment, buffer);
    } else if (const Parameter* q = find(parameters, plain)) {
      buffer += q->second;
    } else {
      break;
    }
  }
  if (!buffer.empty()) return decode_charset(buffer, charset);
  if (const Parameter* p = find(parameters, name)) return words(lossy(p->second));
  return std::nullopt;
}

orvel_core::Result<void, SourceError> parts(const Value& node, std::string_view section, std::vector<Part>& list) {
  if (section.size() > kLongestSection || list.size() >= kMostParts) return {};
  const bool multipart = !node.items.empty() && node.items[0].kind == Value::Kind::List;
  if (multipart) {
    std::size_t children = 0;
    while (children < node.items.size() && node.items[children].kind == Value::Kind::List) ++children;
    // After the children: subtype, then parameters and disposition.
    if (auto d = disposition_of(item(node, children + 2)); d && ascii_iequals(d->type, "attachment")) return {};
    for (std::size_t i = 0; i < children; ++i) {
      std::string child = section.empty() ? std::to_string(i + 1) : std::string(section) + '.' + std::to_string(i + 1);
      if (auto r = parts(node.items[i], child, list); !r) return r;
    }
    return {};
  }

  auto field = [&](std::size_t i) -> std::string_view {
    const Value* v = item(node, i);
    return v ? text_of(*v).value_or("") : std::string_view();
  };
  const std::string_view raw_type = field(0), raw_subtype = field(1);
  std::string type, subtype;
  std::size_t dsp_at = 8;  // body-fld-md5 comes first in the extension data
  if (ascii_iequals(raw_type, "text")) {
    type = "text";
    subtype = words(lossy(raw_subtype));
    dsp_at = 9;  // after body-fld-lines
  } else if (ascii_iequals(raw_type, "message") && ascii_iequals(raw_subtype, "rfc822")) {
    type = "message";
    subtype = "rfc822";
    // envelope, body and lines come before the extension data
    const Value* env = item(node, 7);
    if (env != nullptr && env->kind == Value::Kind::List) dsp_at = 11;
  } else {
    type = words(lossy(raw_type));
    subtype = words(lossy(raw_subtype));
  }
  if (!token(type) || !token(subtype)) return orvel_core::Err(SourceError{SourceError::Protocol{}});
  std::string mime = type + '/' + subtype;
  orvel_text::ascii_lower_in_place(mime);

  const std::vector<Parameter> content = parameters_of(item(node, 2));
  const std::optional<Disposition> dsp = disposition_of(item(node, dsp_at));
  std::optional<std::string> name;
  if (!dsp) {
    name = param(content, "name");
  } else {
    name = param(dsp->parameters, "filename");
    if (!name) name = param(content, "name");
  }
  const bool body = (mime == "text/plain" || mime == "text/html") && !name &&
                    (!dsp || !ascii_iequals(dsp->type, "attachment"));

  const std::string numbered = section.empty() ? std::string("1") : std::string(section);
  const std::string encoding = lossy(field(5));
  const std::string charset = param(content, "charset").value_or(std::string(kUnknown));
  std::optional<std::string> cid;
  if (orvel_mail::html_body::raster(mime)) {
    const Value* id = item(node, 3);
    if (auto raw = id ? text_of(*id) : std::nullopt; raw && orvel_text::valid_utf8(*raw))
      cid = orvel_mail::html_body::cid(*raw);
  }
  const bool recipe = token(encoding) && token(charset);

  Part part;
  part.id = numbered;
  if ((cid || body) && recipe) part.id += ':' + mime + ':' + encoding + ':' + charset;
  part.mime = std::move(mime);
  if (body) {
    part.charset = charset;
    part.downloadable = recipe;
  } else {
    part.filename = name ? std::move(*name) : std::string(kUnnamed);
  }
  part.cid = std::move(cid);
  uint32_t octets = 0;
  const std::string_view size = field(6);
  std::from_chars(size.data(), size.data() + size.size(), octets);
  part.size = octets;
  const std::string lower = orvel_text::ascii_lower(encoding);
  if (lower == "base64") {
    part.size = static_cast<uint64_t>(octets) * 57 / 78;
    part.estimated = true;
  } else if (lower == "quoted-printable") {
    part.estimated = true;
  }
  list.push_back(std::move(part));
  return {};
}

}  // namespace source_imap::mime
