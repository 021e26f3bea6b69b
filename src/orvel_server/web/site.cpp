#include "orvel_server/web/site.hpp"

#include <array>
#include <charconv>
#include <utility>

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

constexpr std::string_view kStyle =
    "body{margin:0;font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;"
    "background:#f6f6f4;color:#1d1d1b}"
    "main{max-width:26rem;margin:12vh auto;padding:2rem;background:#fff;"
    "border-radius:12px;box-shadow:0 1px 4px rgba(0,0,0,.12)}"
    "h1{font-size:1.4rem;margin:0 0 1rem}"
    "label{display:block;margin:.8rem 0 .3rem}"
    "input{box-sizing:border-box;width:100%;padding:.55rem;font-size:1rem;"
    "border:1px solid #b8b8b2;border-radius:6px}"
    "button{margin-top:1.2rem;padding:.6rem 1.2rem;font-size:1rem;border:0;"
    "border-radius:6px;background:#2d5bd7;color:#fff}"
    ".error{color:#b3261e}"
    "@media (prefers-color-scheme:dark){body{background:#1b1b1a;color:#eee}"
    "main{background:#262624}input{background:#1b1b1a;color:#eee}}";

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
    double v = 0;
    auto [end, ec] = std::from_chars(q->data(), q->data() + q->size(), v);
    accepted = !q->empty() && ec == std::errc{} && end == q->data() + q->size() && v > 0;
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

std::string escape_html(std::string_view text) {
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
            "<title>Tovra</title>\n<style>";
  a.body += kStyle;
  a.body += "</style>\n</head>\n<body>\n<main>\n";
  a.body += fragment;
  a.body += "\n</main>\n</body>\n</html>\n";
  security_headers(a);
  return a;
}

http::Answer login_page(bool failed) {
  std::string f = "<h1>Sign in to Tovra</h1>\n";
  if (failed) f += "<p class=\"error\">That username or password isn't right.</p>\n";
  f += "<form method=\"post\" action=\"/auth/login\">\n"
       "<label for=\"username\">Username</label>\n"
       "<input id=\"username\" name=\"username\" value=\"orvel\" autocomplete=\"username\">\n"
       "<label for=\"password\">Password</label>\n"
       "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" autofocus>\n"
       "<button type=\"submit\">Sign in</button>\n</form>";
  return page(f);
}

http::Answer connect_page(std::string_view code, bool used_or_expired) {
  if (used_or_expired)
    return page("<h1>Connect to Tovra</h1>\n<p>This link has been used or has expired. Ask for a new one in Tovra.</p>");
  std::string f = "<h1>Connect to Tovra</h1>\n<p>Connect this browser to Tovra on your computer.</p>\n"
                  "<form method=\"post\" action=\"/auth/connect/";
  f += escape_html(code);
  f += "\">\n<button type=\"submit\">Connect</button>\n</form>";
  return page(f);
}

http::Answer setup_page(bool error) {
  std::string f = "<h1>Set up Tovra</h1>\n<p>Choose the password for signing in to Tovra from other devices.</p>\n";
  if (error)
    f += "<p class=\"error\">The password must be 16 to 256 characters long, without control characters.</p>\n";
  f += "<form method=\"post\">\n"
       "<label for=\"password\">Password</label>\n"
       "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"new-password\" minlength=\"16\" "
       "maxlength=\"256\" autofocus>\n"
       "<button type=\"submit\">Set password</button>\n</form>";
  return page(f);
}

}  // namespace orvel_server::web
