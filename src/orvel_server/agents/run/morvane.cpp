#include "orvel_server/agents/run/morvane.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_domain/web.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "source_gmail/http/curl_client.hpp"

namespace orvel_server::agents::run {

namespace fs = std::filesystem;
namespace json = orvel_core::json;
namespace gmail_http = source_gmail::http;
using orvel_core::Err;

namespace {

// What a registration file holds; other fields are passed over.
struct Registration {
  std::string url;
  orvel_core::SecretText password;
};

struct Opened {
  std::string id;
};
struct Created {
  Opened data;
};
ORVEL_RECORD(Registration, url, password)
ORVEL_RECORD(Opened, id)
ORVEL_RECORD(Created, data)

// Registration files are small; a larger one is not read.
constexpr std::uintmax_t kRegistrationLimit = 65'536;
// The most of a session answer's body that is taken.
constexpr std::uint64_t kAnswerLimit = 1'048'576;

// An http host the server may be reached on without TLS: this computer or
// the person's tailnet. `host` is as the URL parser serialises it.
bool private_host(std::string_view host) {
  if (host == "[::1]") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) {
    const auto a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || (a & 0xFFC00000u) == 0x64400000u;  // 127.0.0.0/8, 100.64.0.0/10
  }
  const std::string lower = orvel_text::ascii_lower(host);
  const std::string_view suffix = orvel_engine::worker::morvane::kTailnetSuffix;
  return lower == "localhost" || (lower.size() > suffix.size() && lower.ends_with(suffix));
}

std::optional<Found> read_registration(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kRegistrationLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One buffer of the file's size, wiped once the text is held as a secret;
  // a file that changed size meanwhile is being rewritten and is passed over.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const bool whole = static_cast<std::uintmax_t>(in.gcount()) == size && in.peek() == std::char_traits<char>::eof();
  orvel_core::SecretText text(bytes);
  orvel_core::wipe_bytes(bytes.data(), bytes.size());
  if (!whole) return std::nullopt;
  return accepted(text.expose());
}

bool registration_name(const std::string& name) {
  return orvel_text::valid_utf8(name) && name.starts_with("service") && name.ends_with(".json");
}

}  // namespace

std::optional<fs::path> state_folder() {
  if (const char* state = std::getenv("XDG_STATE_HOME")) return fs::path(state) / "morvane";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".local" / "state" / "morvane";
  return std::nullopt;
}

std::optional<Found> accepted(std::string_view text) {
  if (!orvel_text::valid_utf8(text)) return std::nullopt;
  auto read = json::from_text<Registration>(text);
  if (!read) return std::nullopt;
  const std::string_view url = orvel_text::trim_white_space(read->url);
  const auto parsed = orvel_domain::parse_url(url);
  if (!parsed || parsed->host.empty() || names_a_user(url)) return std::nullopt;
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && private_host(parsed->host))) return std::nullopt;
  std::string_view address = url;
  while (address.ends_with('/')) address.remove_suffix(1);
  return Found{std::string(address), std::move(read->password)};
}

std::optional<Found> local() {
  const auto folder = state_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (registration_name(it->path().filename().string())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::stable_partition(files.begin(), files.end(), [](const fs::path& p) { return p.filename() == "service.json"; });
  for (const auto& path : files)
    if (auto found = read_registration(path)) return found;
  return std::nullopt;
}

std::optional<std::string> created_id(std::string_view body) {
  auto read = json::from_bytes<Created>(body);
  if (!read || read->data.id.empty()) return std::nullopt;
  return std::move(read->data.id);
}

std::shared_ptr<gmail_http::HttpClient> http() {
  static const std::shared_ptr<gmail_http::HttpClient> shared = [] {
    gmail_http::CurlSettings settings;
    settings.default_verify_paths = true;
    // Each request's own limit bounds its whole exchange, connecting included.
    settings.connect_timeout = Limits{}.request;
    settings.request_timeout = Limits{}.request;
    auto made = gmail_http::curl_client(std::move(settings));
    return made ? std::move(*made) : std::shared_ptr<gmail_http::HttpClient>();
  }();
  return shared;
}

boost::asio::awaitable<orvel_core::Result<gmail_http::HttpAnswer, Outcome>> call(
    std::shared_ptr<gmail_http::HttpClient> client, const Found& registration, std::string route, json::Value body,
    std::optional<std::string> session, std::uint64_t keep, Limits limits) {
  gmail_http::HttpRequest request;
  request.method = "POST";
  request.url = registration.address + route;
  request.authorization = orvel_engine::worker::morvane::basic_authorization(registration.password);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("User-Agent", "Orvel");
  request.body = json::to_text(body);
  request.answer_limit = keep;
  request.timeout = limits.request;
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) {
    if (sent.error().kind == gmail_http::TransportFailure::Kind::Timeout)
      co_return Err(Outcome::retry("Morvane had a problem (no answer)."));
    co_return Err(Outcome::retry("Morvane didn't answer."));
  }
  const unsigned status = sent->status;
  if (status >= 200 && status <= 299) co_return std::move(*sent);
  const std::string code = std::to_string(status);
  if (status == 404 && session) co_return Err(Outcome::failed("Morvane has no session " + *session + "."));
  if (status >= 500 && status <= 599) co_return Err(Outcome::retry("Morvane had a problem (" + code + ")."));
  co_return Err(Outcome::failed("Morvane refused it (" + code + ")."));
}

boost::asio::awaitable<Outcome> morvane(MorvaneTarget target, std::string text, std::string key, Limits limits) {
  // Dropped, with its password wiped, however the run ends.
  std::optional<Found> found = local();
  if (!found) co_return Outcome::retry("Morvane isn't running on this computer.");
  auto client = http();
  if (!client) co_return Outcome::retry("Morvane didn't answer.");

  std::string session = std::move(target.session);
  if (session == "new") {
    json::Value ask(json::Object{{"id", json::Value(derived(key, "session"))},
                                 {"title", json::Value(first_line(text, 80).value_or(""))}});
    auto opening = call(client, *found, "/api/session", std::move(ask), std::nullopt, kAnswerLimit, limits);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened.error());
    // A body cut at the limit is not read.
    std::optional<std::string> id;
    if (!opened->over_limit) id = created_id(opened->body);
    if (!id) co_return Outcome::failed("Morvane gave an answer that couldn't be read.");
    session = std::move(*id);
  }

  json::Value prompt(json::Object{{"delivery", json::Value("queue")},
                                  {"id", json::Value(derived(key, "prompt"))},
                                  {"text", json::Value(text)}});
  auto prompting = call(client, *found, "/api/session/" + session + "/prompt", std::move(prompt), session, 0, limits);
  auto prompted = co_await std::move(prompting);
  if (!prompted) co_return std::move(prompted.error());
  co_return Outcome::done("Sent to the Morvane session " + session + ".");
}

}  // namespace orvel_server::agents::run
