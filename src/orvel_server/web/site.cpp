#include "orvel_server/web/site.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "orvel_server/auth/file.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::web {

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f on each `sep`-separated piece of s.
template <class F>
void split(std::string_view s, char sep, F f) {
  for (;;) {
    const auto at = s.find(sep);
    f(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

void hex(std::string& out, std::uint64_t v) {
  std::array<char, 17> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, 16);
  out.append(buf.data(), end);
}

// The style sheet of the service's own pages: a light and a dark palette
// through custom properties.
constexpr std::string_view kStyle =
    ":root {\n"
    "  color-scheme: light dark;\n"
    "  --page: #ffffff;\n"
    "  --text: #1b1c1d;\n"
    "  --field: #d4d4d6;\n"
    "}\n"
    "@media (prefers-color-scheme: dark) {\n"
    "  :root {\n"
    "    --page: #121314;\n"
    "    --text: #ececec;\n"
    "    --field: #3a3b3d;\n"
    "  }\n"
    "}\n"
    "* {\n"
    "  box-sizing: border-box;\n"
    "}\n"
    "body {\n"
    "  margin: 0;\n"
    "  min-height: 100vh;\n"
    "  display: grid;\n"
    "  place-items: center;\n"
    "  padding: 24px;\n"
    "  background: var(--page);\n"
    "  color: var(--text);\n"
    "  font: 15px/1.5 system-ui, sans-serif;\n"
    "}\n"
    "main {\n"
    "  width: 320px;\n"
    "  max-width: 100%;\n"
    "}\n"
    "h1 {\n"
    "  margin: 0 0 20px;\n"
    "  font-size: 20px;\n"
    "  font-weight: 600;\n"
    "  line-height: 1.25;\n"
    "}\n"
    "p {\n"
    "  margin: 0 0 16px;\n"
    "}\n"
    "form {\n"
    "  display: grid;\n"
    "  gap: 16px;\n"
    "}\n"
    "label {\n"
    "  display: block;\n"
    "  margin-bottom: 6px;\n"
    "}\n"
    "input {\n"
    "  width: 100%;\n"
    "  height: 40px;\n"
    "  padding: 0 10px;\n"
    "  border: 1px solid var(--field);\n"
    "  border-radius: 6px;\n"
    "  background: var(--page);\n"
    "  color: var(--text);\n"
    "  font: 16px system-ui, sans-serif;\n"
    "}\n"
    "button {\n"
    "  width: 100%;\n"
    "  height: 40px;\n"
    "  border: 0;\n"
    "  border-radius: 6px;\n"
    "  background: var(--text);\n"
    "  color: var(--page);\n"
    "  font: 500 15px system-ui, sans-serif;\n"
    "  cursor: pointer;\n"
    "}\n"
    "input:focus-visible, button:focus-visible {\n"
    "  outline: 2px solid var(--text);\n"
    "  outline-offset: 2px;\n"
    "}\n";

}  // namespace

bool safe_path(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  bool ok = true;
  split(path, '/', [&](std::string_view segment) {
    if (!segment.empty() && segment.front() == '.') ok = false;
  });
  return ok;
}

std::string_view content_type(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> table{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  const std::string ext = file.extension().native();
  if (ext.size() < 2 || !orvel_text::valid_utf8(ext)) return "application/octet-stream";
  const std::string_view name = std::string_view(ext).substr(1);
  for (const auto& [e, type] : table)
    if (e == name) return type;
  return "application/octet-stream";
}

std::string_view cache_control(const std::filesystem::path& file) {
  if (file.filename() == "index.html") return "no-cache";
  const std::string ext = file.extension().native();
  if (orvel_text::ascii_iequals(ext, ".js") || orvel_text::ascii_iequals(ext, ".wasm")) return "no-cache";
  return "max-age=86400";
}

bool accepts_br(std::string_view accept_encoding) {
  bool accepted = false;
  split(accept_encoding, ',', [&](std::string_view entry) {
    if (accepted) return;
    bool first = true, is_br = false;
    std::optional<std::string_view> q;
    split(entry, ';', [&](std::string_view part) {
      part = trim(part);
      if (first) {
        first = false;
        is_br = orvel_text::ascii_iequals(part, "br");
        return;
      }
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || q) return;
      if (orvel_text::ascii_iequals(trim(part.substr(0, eq)), "q")) q = trim(part.substr(eq + 1));
    });
    if (!is_br) return;
    if (!q) {
      accepted = true;
      return;
    }
    // Only a weight that reads as a number no greater than 0 refuses.
    double v = 0;
    auto [end, ec] = std::from_chars(q->data(), q->data() + q->size(), v);
    const bool readable = !q->empty() && ec == std::errc{} && end == q->data() + q->size();
    accepted = !readable || v > 0;
  });
  return accepted;
}

std::string tag(const FileFacts& facts) {
  std::string out = "\"";
  hex(out, facts.size);
  out += '-';
  const std::int64_t ns = facts.modified_ns.value_or(0);
  hex(out, ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
  out += '"';
  return out;
}

bool none_match(std::string_view if_none_match, std::string_view tag) {
  bool found = false;
  split(if_none_match, ',', [&](std::string_view entry) {
    entry = trim(entry);
    if (entry == "*" || entry == tag) found = true;
    if (entry.starts_with("W/") && entry.substr(2) == tag) found = true;
  });
  return found;
}

http::Answer not_found() {
  http::Answer a;
  a.status = 404;
  security_headers(a);
  return a;
}

void security_headers(http::Answer& answer) {
  auto& h = answer.headers;
  h.set("Content-Security-Policy",
        "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; connect-src 'self'; frame-src blob:; manifest-src 'self'; base-uri 'none'; "
        "form-action 'self'; frame-ancestors 'none'");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "same-origin");
  h.set("Cross-Origin-Opener-Policy", "same-origin");
  h.set("Cross-Origin-Resource-Policy", "same-origin");
  h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

http::Answer page(std::string_view fragment) {
  http::Answer a;
  a.status = 200;
  a.headers.set("Content-Type", "text/html; charset=utf-8");
  a.body.reserve(kStyle.size() + fragment.size() + 256);
  a.body += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>Tovra</title>\n<style>\n";
  a.body += kStyle;
  a.body += "</style>\n</head>\n<body>\n<main>\n";
  a.body += fragment;
  a.body += "\n</main>\n</body>\n</html>\n";
  security_headers(a);
  return a;
}

http::Answer login_page(bool failed) {
  std::string f = "<h1>Tovra</h1>\n";
  if (failed) f += "<p>That username or password isn't right.</p>\n";
  f += "<form method=\"post\" action=\"/auth/login\">\n"
       "  <div class=\"field\">\n"
       "    <label for=\"username\">Username</label>\n"
       "    <input id=\"username\" name=\"username\" type=\"text\" value=\"";
  f += escape(auth::kUserName);
  f += "\" autocomplete=\"username\" required>\n"
       "  </div>\n"
       "  <div class=\"field\">\n"
       "    <label for=\"password\">Password</label>\n"
       "    <input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" autofocus "
       "required>\n"
       "  </div>\n"
       "  <button type=\"submit\">Sign in</button>\n"
       "</form>";
  return page(f);
}

http::Answer connect_page(std::string_view code, bool used_or_expired) {
  std::string f = "<h1>Connect this device</h1>\n";
  if (used_or_expired) return page(f + "<p>This link has been used or has expired.</p>");
  f += "<form method=\"post\" action=\"/auth/connect/";
  f += escape(code);
  f += "\">\n  <button type=\"submit\">Connect</button>\n</form>";
  return page(f);
}

http::Answer setup_page(bool error) {
  std::string f =
      "<h1>You\u2019re signed in</h1>\n"
      "<p><a href=\"/\">Continue to Tovra</a> to keep your current password. You can return to this page later.</p>\n";
  if (error) f += "<p>Use 16\u2013256 bytes with no control characters.</p>\n";
  f += "<form method=\"post\">\n"
       "  <label for=\"password\">New password for ";
  f += escape(auth::kUserName);
  f += " (at least 16 characters)</label>\n"
       "  <input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"new-password\" minlength=\"16\" "
       "required>\n"
       "  <button type=\"submit\">Set password and sign in again</button>\n"
       "  <p>Changing it signs out every device.</p>\n"
       "</form>";
  return page(f);
}

}  // namespace orvel_server::web
