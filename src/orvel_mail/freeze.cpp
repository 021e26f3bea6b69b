#include "orvel_mail/freeze.hpp"

#include <algorithm>
#include <random>

#include "orvel_mail/base64.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_mail/header_fields.hpp"
#include "orvel_mail/mailbox.hpp"
#include "orvel_mail/raw_message.hpp"
#include "orvel_mail/safe_filename.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail {

namespace {

using orvel_text::trim_white_space;

constexpr std::size_t kMostLine = 999;  // bytes before LF, the CR included
constexpr std::size_t kBase64Line = 76;
constexpr std::size_t kQuotedLine = 76;
constexpr std::size_t kBodyLine = 75;

bool sender_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = orvel_text::decode(s, i);
    if (d.c < 32 || (d.c >= 127 && d.c <= 159)) return false;
    i += d.len;
  }
  return true;
}

bool revision_token(std::string_view r) {
  return !r.empty() && r.size() <= 64 && std::ranges::all_of(r, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string boundary() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out(40, ' ');
  for (auto& c : out) c = kChars[pick(random)];
  return out;
}

std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string base64_lines(std::string_view bytes) {
  const std::string flat = base64::encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / kBase64Line * 2);
  for (std::size_t at = 0; at < flat.size(); at += kBase64Line) {
    if (at > 0) out += "\r\n";
    out += std::string_view(flat).substr(at, kBase64Line);
  }
  return out;
}

// Quoted-printable with CRLF as the hard line breaks.
std::string quoted_printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t line = 0;
  const auto put = [&](std::string_view piece) {
    if (line + piece.size() > kQuotedLine - 1) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      line = 0;
      ++i;
      continue;
    }
    const bool line_end = i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end);
    if (literal) {
      const char one = static_cast<char>(c);
      // The last character of a line may take the place of the soft break's "=".
      if (line + 1 == kQuotedLine && line_end) {
        out += one;
        ++line;
      } else {
        put(std::string_view(&one, 1));
      }
    } else {
      const char escaped[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      if (line + 3 == kQuotedLine && line_end) {
        out.append(escaped, 3);
        line += 3;
      } else {
        put(std::string_view(escaped, 3));
      }
    }
  }
  return out;
}

// The transfer encoding of the text part, chosen before line ends change.
std::string_view text_encoding(std::string_view text) {
  bool long_line = false, seven = true;
  std::size_t since = 0, outside = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      long_line = long_line || since > kBodyLine;
      since = 0;
    } else {
      ++since;
    }
    if (c == 0 || c > 127 || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) seven = false;
    if ((c < ' ' || c > '~') && c != '\t') ++outside;
  }
  long_line = long_line || since > kBodyLine;
  if (!long_line && seven) return "7bit";
  return outside > text.size() / 3 ? "base64" : "quoted-printable";
}

bool calendar_method(std::string_view value) {
  return !value.empty() && value.size() <= 16 &&
         std::ranges::all_of(value, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool type_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return c >= '!' && c <= '~' && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
  });
}

// `text` read as a MIME type with parameters and written with its type,
// subtype, parameter names and charset value in lower case; none when it
// does not read.
std::optional<std::string> normal_type(std::string_view text) {
  const std::size_t semi = std::min(text.find(';'), text.size());
  const std::string_view full = text.substr(0, semi);
  const std::size_t slash = full.find('/');
  if (slash == std::string_view::npos || !type_token(full.substr(0, slash)) || !type_token(full.substr(slash + 1)))
    return std::nullopt;
  std::string out = orvel_text::ascii_lower(full);
  std::string_view rest = text.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";"
    std::size_t lead = 0;
    while (lead < rest.size() && rest[lead] == ' ') ++lead;
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !type_token(rest.substr(lead, eq - lead))) return std::nullopt;
    const std::string name = orvel_text::ascii_lower(rest.substr(lead, eq - lead));
    std::size_t end = eq + 1;
    if (end < rest.size() && rest[end] == '"') {
      for (++end; end < rest.size() && rest[end] != '"'; ++end)
        if (rest[end] == '\\') ++end;
      if (end >= rest.size()) return std::nullopt;
      ++end;
    } else {
      while (end < rest.size() && rest[end] != ';') ++end;
      if (!type_token(rest.substr(eq + 1, end - eq - 1))) return std::nullopt;
    }
    if (end < rest.size() && rest[end] != ';') return std::nullopt;
    std::string value(rest.substr(eq + 1, end - eq - 1));
    if (name == "charset") value = orvel_text::ascii_lower(value);
    out += ";";
    out.append(lead, ' ');
    out += name;
    out += "=";
    out += value;
    rest.remove_prefix(end);
  }
  return out;
}

std::string attachment_part(const OutFile& file) {
  const std::string safe = safe_filename(file.name);
  const bool plain_name = std::ranges::all_of(safe, [](char c) {
    return static_cast<unsigned char>(c) < 128 && c != '"' && c != '\\';
  });
  const std::string shown = plain_name ? safe : "=?UTF-8?B?" + base64::encode(safe) + "?=";
  const std::string_view mime = file.mime;
  const std::size_t semi = std::min(mime.find(';'), mime.size());
  const std::string_view declared = trim_white_space(mime.substr(0, semi));

  const std::string lower_name = orvel_text::ascii_lower(orvel_text::trim_white_space_end(file.name));
  const bool message = orvel_text::ascii_iequals(declared, "message/rfc822") ||
                       orvel_text::ascii_iequals(declared, "message/global") || lower_name.ends_with(".eml");
  const std::string content = message ? without_bcc(file.bytes, 1) : file.bytes;

  bool short_lines = content.find('\0') == std::string::npos;
  for (std::size_t at = 0; short_lines && at < content.size();) {
    const std::size_t lf = std::min(content.find('\n', at), content.size());
    short_lines = lf - at <= 998;
    at = lf + 1;
  }
  std::string part;
  if (orvel_text::ascii_iequals(mime, "message/rfc822") && short_lines) {
    const bool ascii = std::ranges::all_of(content, [](char c) { return static_cast<unsigned char>(c) < 128; });
    part = text_field("Content-Type", "message/rfc822") + attachment_disposition(safe) +
           "Content-Transfer-Encoding: " + (ascii ? "7bit" : "8bit") + "\r\n\r\n" + content;
    return part;
  }
  std::string method;
  if (orvel_text::ascii_iequals(declared, "text/calendar")) {
    std::string_view params = mime.substr(semi);
    while (!params.empty()) {
      params.remove_prefix(1);
      const std::size_t next = std::min(params.find(';'), params.size());
      const std::string_view param = trim_white_space(params.substr(0, next));
      params.remove_prefix(next);
      if (!param.starts_with("method=")) continue;
      std::string_view value = param.substr(7);
      for (bool changed = true; changed;) {
        const std::size_t before = value.size();
        value = trim_white_space(value);
        if (!value.empty() && value.front() == '"') value.remove_prefix(1);
        if (!value.empty() && value.back() == '"') value.remove_suffix(1);
        changed = value.size() != before;
      }
      if (calendar_method(value)) {
        std::string upper(value);
        for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        method = "method=" + upper + "; charset=UTF-8; ";
      }
      break;
    }
  }
  const std::string assembled = std::string(declared) + "; " + method + "name=\"" + shown + "\"";
  const std::string type = normal_type(assembled).value_or("application/octet-stream");
  part = text_field("Content-Type", type) + attachment_disposition(safe) +
         "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(content);
  return part;
}

void add_unique(std::vector<std::string>& envelope, const std::string& address) {
  if (std::ranges::none_of(envelope, [&](const std::string& e) { return orvel_text::ascii_iequals(e, address); }))
    envelope.push_back(address);
}

bool lines_fit(std::string_view raw) {
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t lf = std::min(raw.find('\n', at), raw.size());
    if (lf - at > kMostLine) return false;
    at = lf + 1;
  }
  return true;
}

}  // namespace

std::optional<Frozen> freeze_draft_at(const Draft& draft, std::string_view from_name, std::string_view from_address,
                                      std::int64_t at_ms, std::int32_t offset_s, const std::vector<OutFile>& files,
                                      std::optional<std::string_view> message_id,
                                      std::optional<std::string_view> revision) {
  if (!fields_fit(draft.fields)) return std::nullopt;
  if (!sender_text(from_name) || !sender_text(from_address) || !is_mail_address(from_address)) return std::nullopt;
  const std::string domain = orvel_text::ascii_lower(from_address.substr(from_address.rfind('@') + 1));
  if (domain.find('.') == std::string::npos) return std::nullopt;
  const bool save = revision.has_value();

  Frozen out;
  if (message_id) {
    auto kept = bare_id(*message_id);
    if (kept && kept->find_first_of(" <>") == std::string::npos) out.mid = std::move(*kept);
  }
  if (out.mid.empty()) out.mid = new_id() + "@" + domain;

  std::optional<std::string> parent;
  if (draft.parent_id) {
    parent = bare_id(*draft.parent_id);
    if (!parent) return std::nullopt;
  }

  std::string& raw = out.raw;
  raw.reserve(draft.fields.body.size() * 4 / 3 + 1024);
  raw += mailbox_field("From", {Mailbox{std::string(from_name), std::string(from_address)}});
  raw += text_field("Message-ID", "<" + out.mid + ">");
  raw += text_field("Subject", draft.fields.subject);
  raw += text_field("Date", rfc5322_date(at_ms, offset_s));
  if (revision && revision_token(*revision)) raw += text_field("X-Orvel-Draft-Revision", *revision);
  if (parent) {
    raw += text_field("In-Reply-To", "<" + *parent + ">");
    std::vector<std::string_view> ids;
    for (const auto& r : draft.refs)
      if (std::ranges::find(ids, r) == ids.end()) ids.push_back(r);
    if (std::ranges::find(ids, *parent) == ids.end()) ids.push_back(*parent);
    std::string refs;
    for (const auto id : ids) {
      if (!refs.empty()) refs += ' ';
      refs += "<";
      refs += id;
      refs += ">";
    }
    raw += text_field("References", refs);
  }

  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"To", &draft.fields.to}, {"Cc", &draft.fields.cc}, {"Bcc", &draft.fields.bcc}};
  for (const auto& [name, list] : lists) {
    std::vector<Mailbox> boxes;
    bool all = true;
    for (const auto& entry : *list) {
      auto m = mailbox_of(entry);
      if (!m) {
        all = false;
        break;
      }
      boxes.push_back(std::move(*m));
    }
    if (!all) {
      if (!save) return std::nullopt;
      std::string joined;
      for (const auto& entry : *list) {
        const std::string_view t = trim_white_space(entry);
        if (t.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += t;
      }
      if (!joined.empty()) raw += text_field(name, joined);
      continue;
    }
    if (boxes.empty()) continue;
    for (const auto& m : boxes) add_unique(out.envelope, m.address);
    raw += mailbox_field(name, boxes);
  }
  if (out.envelope.empty() && !save) return std::nullopt;
  raw += "MIME-Version: 1.0\r\n";

  const std::string_view body = draft.fields.body;
  const std::string_view encoding = text_encoding(body);
  const std::string lines = crlf_lines(body);
  std::string text_part = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: ";
  text_part += encoding;
  text_part += "\r\n\r\n";
  if (encoding == "base64") {
    text_part += base64_lines(lines);
  } else if (encoding == "quoted-printable") {
    text_part += quoted_printable(lines);
  } else {
    text_part += lines;
  }
  text_part += "\r\n";

  if (files.empty()) {
    raw += text_part;
  } else {
    const std::string b = boundary();
    raw += text_field("Content-Type", "multipart/mixed; boundary=\"" + b + "\"");
    raw += "\r\n--" + b + "\r\n";
    raw += text_part;
    for (const auto& file : files) {
      raw += "--" + b + "\r\n";
      raw += attachment_part(file);
      raw += "\r\n";
    }
    raw += "--" + b + "--\r\n";
  }

  raw = fold_addresses(std::move(raw));
  if (!lines_fit(raw)) return std::nullopt;
  return out;
}

}  // namespace orvel_mail
