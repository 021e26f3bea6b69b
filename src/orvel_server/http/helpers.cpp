#include "orvel_server/http/helpers.hpp"

#include <array>
#include <charconv>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/web/site.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::http {

namespace {

struct ErrorBody {
  std::string error;
};
ORVEL_RECORD(ErrorBody, error)

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && orvel_text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && orvel_text::hex_value(s[i + 1]) >= 0 &&
               orvel_text::hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(orvel_text::hex_value(s[i + 1]) * 16 + orvel_text::hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  if (orvel_text::valid_utf8(bytes)) return bytes;
  std::string out;
  orvel_text::append_lossy_utf8(out, bytes);
  return out;
}

std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    const auto amp = body.find('&');
    std::string_view piece = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    out.emplace_back(form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1)));
  }
  return out;
}

Answer error(unsigned status, std::string_view text) {
  Answer a;
  a.status = status;
  a.headers.set("Content-Type", "application/json");
  a.body = orvel_core::json::to_text(ErrorBody{std::string(text)});
  return a;
}

Answer empty(unsigned status) {
  Answer a;
  a.status = status;
  return a;
}

Answer redirect(std::string_view path) {
  Answer a;
  a.status = 303;
  a.headers.set("Location", path);
  return a;
}

Answer answered(Answer answer) {
  std::optional<std::string> own;
  if (auto csp = answer.headers.get("Content-Security-Policy")) own = std::string(*csp);
  web::security_headers(answer);
  if (own) answer.headers.set("Content-Security-Policy", *own);
  if (!answer.headers.has("Cache-Control")) answer.headers.set("Cache-Control", "no-store");
  return answer;
}

bool visible(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

std::optional<std::uint64_t> declared(const Headers& headers) {
  auto v = headers.get("Content-Length");
  if (!v || !visible(*v)) return std::nullopt;
  std::string_view digits = *v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool over_limit(std::string_view method, std::string_view path, const Headers& headers) {
  std::uint64_t limit = 1'048'576;
  if (method == "POST" && path == "/api/files")
    limit = 67'108'864;
  else if (method == "POST" && path == "/api/command")
    limit = 33'554'432;
  else if (method == "POST" && (path == "/mcp" || path == "/api/desktop/reply"))
    limit = 4'194'304;
  else if (path == "/login" || path.starts_with("/auth/"))
    limit = 8192;
  const auto length = declared(headers);
  return length && *length > limit;
}

bool is_json(const Headers& headers) {
  auto v = headers.get("Content-Type");
  if (!v || !visible(*v)) return false;
  std::string_view s = *v;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return starts_with_icase(s, "application/json");
}

FormLogin form_login(std::string_view body) {
  FormLogin out;
  for (auto& [name, value] : form_fields(body)) {
    if (name == "username")
      out.username = std::move(value);
    else if (name == "password")
      out.password = std::move(value);
    else if (name == "device")
      out.device = std::move(value);
  }
  return out;
}

std::string user_agent(const Headers& headers) {
  auto v = headers.get("User-Agent");
  if (!v || !visible(*v)) return {};
  return std::string(*v);
}

std::string browser_name(std::string_view agent) {
  struct Mark {
    std::string_view name;
    std::array<std::string_view, 2> needles;
  };
  static constexpr std::array<Mark, 5> browsers{{{"Edge", {"Edg/", {}}},
                                                 {"Opera", {"OPR/", {}}},
                                                 {"Firefox", {"Firefox/", {}}},
                                                 {"Chrome", {"Chrome/", "Chromium/"}},
                                                 {"Safari", {"Safari/", {}}}}};
  static constexpr std::array<Mark, 6> systems{{{"iPhone", {"iPhone", {}}},
                                                {"iPad", {"iPad", {}}},
                                                {"Android", {"Android", {}}},
                                                {"Mac", {"Macintosh", "Mac OS X"}},
                                                {"Windows", {"Windows", {}}},
                                                {"Linux", {"Linux", {}}}}};
  auto first = [&](const auto& marks) -> std::string_view {
    for (const auto& m : marks)
      for (auto n : m.needles)
        if (!n.empty() && agent.find(n) != std::string_view::npos) return m.name;
    return {};
  };
  const std::string_view browser = first(browsers);
  if (browser.empty()) return "Browser";
  const std::string_view system = first(systems);
  std::string out(browser);
  if (!system.empty()) {
    out += " on ";
    out += system;
  }
  return out;
}

std::string file_content_type(std::string_view media_type) {
  static constexpr std::array<std::string_view, 7> kept{"image/jpeg", "image/png",       "image/gif", "image/webp",
                                                        "image/avif", "application/pdf", "text/plain"};
  std::string lower = orvel_text::ascii_lower(media_type);
  for (auto k : kept)
    if (lower == k) return lower;
  return "application/octet-stream";
}

std::string disposition(std::string_view name) {
  std::string plain;
  for (std::size_t i = 0; i < name.size();) {
    const orvel_text::Decoded d = orvel_text::decode(name, i);
    if (d.len == 1 && d.c >= 0x20 && d.c < 0x7f && d.c != '"' && d.c != '\\')
      plain.push_back(static_cast<char>(d.c));
    else
      plain.push_back('_');
    i += d.len;
  }
  static constexpr std::string_view marks = "!#$&+-.^_|~";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char b : name) {
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    if (alnum || (b < 0x80 && marks.find(static_cast<char>(b)) != std::string_view::npos)) {
      encoded.push_back(static_cast<char>(b));
    } else {
      encoded.push_back('%');
      encoded.push_back(hex[b >> 4]);
      encoded.push_back(hex[b & 15]);
    }
  }
  std::string out = "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
  if (!visible(out)) return "attachment";
  return out;
}

}  // namespace orvel_server::http
