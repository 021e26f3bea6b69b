#include "source_gmail/oauth.hpp"

#include <boost/url/parse.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_core/wipe.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"
#include "source_gmail/http/api.hpp"

namespace source_gmail::oauth {
namespace {

namespace urls = boost::urls;
using orvel_core::Err;

SourceError protocol() { return SourceError::Protocol{}; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = orvel_core::unicode::decode(s, i);
    if (orvel_core::unicode::is_white_space(d.c)) return true;
    i += d.len;
  }
  return false;
}

// A port is given only when it has digits (":" alone names none).
bool has_explicit_port(urls::url_view u) { return u.has_port() && !u.port().empty(); }

// An http(s) URL without a path has the path "/".
bool root_path(urls::url_view u) { return u.encoded_path().empty() || u.encoded_path() == "/"; }

// A URI with a scheme, its scheme and host written in lower case, and a port
// that fits 16 bits; none when the text is not one.
std::optional<urls::url> parse_absolute(std::string_view text) {
  auto r = urls::parse_uri(text);
  if (!r) return std::nullopt;
  if (r->has_port() && !r->port().empty()) {
    std::string_view p = r->port();
    unsigned long n = 0;
    if (p.size() > 5 || !all_digits(p)) return std::nullopt;
    std::from_chars(p.data(), p.data() + p.size(), n);
    if (n > 65535) return std::nullopt;
  }
  urls::url u(*r);
  u.normalize_scheme();
  u.normalize_authority();
  return u;
}

// The host as written in a URL: an IPv6 address in brackets.
std::string host_text(urls::url_view u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4: return u.host_ipv4_address().to_string();
    case urls::host_type::ipv6: return "[" + u.host_ipv6_address().to_string() + "]";
    case urls::host_type::none: return {};
    default: return std::string(u.encoded_host());
  }
}

urls::url with_path(const urls::url& base, std::string_view path) {
  urls::url u = base;
  u.set_encoded_path(path);
  return u;
}

Result<urls::url> google(std::string_view host, std::string_view path) {
  std::string text = "https://";
  text += host;
  text += path;
  auto r = urls::parse_uri(text);
  if (!r) return Err(protocol());
  return urls::url(*r);
}

// Every string of a value tree zeroed, before the tree is freed.
struct WipeTree {
  orvel_core::json::Value& v;
  ~WipeTree() { v.wipe_strings(); }
};

std::string_view string_member(const orvel_core::json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const auto* m = obj.find(key);
  if (m == nullptr || !m->is_string()) return {};
  return m->as_string();
}

}  // namespace

bool local(boost::urls::url_view url) {
  switch (url.host_type()) {
    case urls::host_type::name: return orvel_text::ascii_iequals(url.encoded_host(), "localhost");
    case urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    default: return false;
  }
}

bool clean(boost::urls::url_view url) {
  return url.encoded_user().empty() && url.encoded_password().empty() && !url.has_query() &&
         !url.has_fragment();
}

Result<Endpoints> Endpoints::make(std::optional<std::string_view> origin) {
  if (!origin) {
    auto api = google(kGmailApiHost, "/gmail/v1/users/me/");
    auto authorize = google(kAccountsHost, "/o/oauth2/v2/auth");
    auto token = google(kTokenHost, "/token");
    auto revoke = google(kTokenHost, "/revoke");
    if (!api || !authorize || !token || !revoke) return Err(protocol());
    return Endpoints{*std::move(api), *std::move(authorize), *std::move(token), *std::move(revoke)};
  }
  auto parsed = parse_absolute(*origin);
  if (!parsed) return Err(protocol());
  const urls::url& u = *parsed;
  if (!local(u) || !u.encoded_user().empty() || !u.encoded_password().empty() || u.has_query() ||
      u.has_fragment())
    return Err(protocol());
  if (u.scheme() != "https" && u.scheme() != "http") return Err(protocol());
  const std::string_view path = u.encoded_path();
  if (!root_path(u) && path != "/gmail/v1" && path != "/gmail/v1/") return Err(protocol());
  // No credentials, query or fragment are left, so replacing the path resolves it.
  urls::url base = u;
  base.remove_userinfo();
  return Endpoints{with_path(base, "/gmail/v1/users/me/"), with_path(base, "/oauth/authorize"),
                   with_path(base, "/oauth/token"), with_path(base, "/oauth/revoke")};
}

std::string Endpoints::host() const {
  const std::string text = host_text(api);
  std::size_t b = 0;
  while (b < text.size() && text[b] == '[') ++b;
  std::size_t e = text.size();
  while (e > b && text[e - 1] == ']') --e;
  return text.substr(b, e - b);
}

std::string Endpoints::origin() const {
  std::string out(api.scheme());
  out += "://";
  out += host_text(api);
  if (has_explicit_port(api)) {
    const uint16_t port = api.port_number();
    const bool default_port = (api.scheme() == "http" && port == 80) || (api.scheme() == "https" && port == 443);
    if (!default_port) {
      out += ':';
      out += std::to_string(port);
    }
  }
  return out;
}

Result<Config> Config::parse(std::string_view text) {
  std::optional<std::string> id;
  std::optional<orvel_core::SecretText> secret;
  std::optional<std::string_view> redirect;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = orvel_core::unicode::trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() > 6 && line.starts_with("export ")) line.remove_prefix(7);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Err(protocol());
    const std::string_view key = orvel_core::unicode::trim(line.substr(0, eq));
    std::string_view value = orvel_core::unicode::trim(line.substr(eq + 1));
    if (value.empty()) return Err(protocol());
    if (value.front() == '"' || value.front() == '\'') {
      if (value.size() < 2 || value.back() != value.front()) return Err(protocol());
      value = value.substr(1, value.size() - 2);
      if (value.empty()) return Err(protocol());
    }
    if (key == "GOOGLE_CLIENT_ID") {
      if (id) return Err(protocol());
      id.emplace(value);
    } else if (key == "GOOGLE_CLIENT_SECRET") {
      if (secret) return Err(protocol());
      secret.emplace(value);
    } else if (key == "GOOGLE_REDIRECT_URI") {
      if (redirect) return Err(protocol());
      redirect = value;
    } else {
      return Err(protocol());
    }
  }
  if (!id || !secret || !redirect) return Err(protocol());
  auto uri = parse_absolute(*redirect);
  if (!uri) return Err(protocol());
  if (!local(*uri) || uri->scheme() != "http" || !has_explicit_port(*uri) || root_path(*uri) || !clean(*uri))
    return Err(protocol());
  return Config{std::move(*id), std::move(*secret), std::move(*uri)};
}

Result<Config> Config::load(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(protocol());
  // One byte over the limit tells a file at the limit from a larger one.
  // File contents may hold a client secret.
  std::string buf(kConfigFileLimit + 1, '\0');
  orvel_core::WipeOnExit wipe_buf(buf);
  std::size_t got = 0;
  bool failed = false;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::string_view text(buf.data(), got);
  if (failed || !orvel_text::valid_utf8(text)) return Err(protocol());
  if (got > kConfigFileLimit) return Err(SourceError(SourceError::Limit{}));
  return Config::parse(text);
}

Result<Config> ClientConfig::load() const {
  if (const auto* f = std::get_if<File>(&v)) return Config::load(f->path);
  if (const auto* s = std::get_if<Stored>(&v)) {
    if (!s->vault) return Err(protocol());
    auto text = s->vault->load();
    if (!text) return Err(std::move(text).error());
    auto parsed = Config::parse(text->expose());
    text->clear();
    return parsed;
  }
  auto c = built_in();
  if (!c) return Err(protocol());
  return *std::move(c);
}

std::optional<Config> built_in() {
  return detail::built_in_of(settings::built_in_client_id(), settings::built_in_client_secret());
}

std::optional<Config> detail::built_in_of(std::string_view client_id, std::string_view client_secret) {
  const std::string_view id = orvel_core::unicode::trim(client_id);
  const std::string_view secret = orvel_core::unicode::trim(client_secret);
  if (id.empty() || secret.empty() || has_white_space(id) || has_white_space(secret)) return std::nullopt;
  auto uri = urls::parse_uri(kBuiltInRedirect);
  if (!uri) return std::nullopt;
  return Config{std::string(id), orvel_core::SecretText(secret), urls::url(*uri)};
}

bool well_formed(std::string_view text) {
  const std::string_view suffix = settings::client_id_suffix();
  if (text.size() <= 26 || !text.ends_with(suffix)) return false;
  const std::string_view head = text.substr(0, text.size() - suffix.size());
  const std::size_t dash = head.find('-');
  if (dash == std::string_view::npos || !all_digits(head.substr(0, dash))) return false;
  const std::string_view key = head.substr(dash + 1);
  if (key.size() < 16) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<std::string> project_of(std::string_view client_id) {
  const std::size_t dash = client_id.find('-');
  if (dash == std::string_view::npos || !all_digits(client_id.substr(0, dash))) return std::nullopt;
  return std::string(client_id.substr(0, dash));
}

Download from_download(std::string_view text) {
  auto parsed = orvel_core::json::parse(text);
  if (!parsed) return std::monostate{};
  orvel_core::json::Value& root = *parsed;
  WipeTree wipe{root};
  if (!root.is_object() || root.as_object().empty()) return std::monostate{};
  // Members are held sorted by key, so the first is the first in byte order.
  const auto& first = root.as_object().front();
  const orvel_core::json::Value& client = first.value;
  std::string id(string_member(client, "client_id"));
  orvel_core::SecretText secret(string_member(client, "client_secret"));
  if (!well_formed(id)) return std::monostate{};
  if (first.key == "installed") return DownloadedClient{std::move(id), std::move(secret)};
  if (first.key == "web") {
    const auto* uris = client.is_object() ? client.find("redirect_uris") : nullptr;
    if (uris != nullptr && uris->is_array()) {
      for (const auto& u : uris->as_array())
        if (u.is_string() && u.as_string() == kBuiltInRedirect)
          return DownloadedClient{std::move(id), std::move(secret)};
    }
  }
  return WrongKind{std::string(first.key)};
}

orvel_core::SecretText client_text(std::string_view client_id, std::string_view client_secret) {
  constexpr std::string_view id_key = "GOOGLE_CLIENT_ID=";
  constexpr std::string_view secret_key = "\nGOOGLE_CLIENT_SECRET=";
  constexpr std::string_view redirect_key = "\nGOOGLE_REDIRECT_URI=";
  std::string buf(id_key.size() + client_id.size() + secret_key.size() + client_secret.size() +
                      redirect_key.size() + kBuiltInRedirect.size() + 1,
                  '\0');
  orvel_core::WipeOnExit wipe_buf(buf);
  char* p = buf.data();
  auto put = [&](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(id_key);
  put(client_id);
  put(secret_key);
  put(client_secret);
  put(redirect_key);
  put(kBuiltInRedirect);
  put("\n");
  return orvel_core::SecretText(std::string_view(buf.data(), static_cast<std::size_t>(p - buf.data())));
}

}  // namespace source_gmail::oauth
