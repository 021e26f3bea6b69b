#include "orvel_engine/worker/agents/morvane.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <boost/url/parse.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/transport.hpp"

namespace orvel_engine::worker::morvane {

namespace {

// What a registration file holds; other fields are passed over.
struct RegistrationFile {
  std::string url;
  orvel_core::SecretText password;
};
ORVEL_RECORD(RegistrationFile, url, password)

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Registration files are small; anything larger is not one.
constexpr std::uintmax_t kRegistrationLimit = 65536;

std::optional<RegistrationFile> read_registration(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kRegistrationLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  orvel_core::SecretText text(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!orvel_text::valid_utf8(text.expose())) return std::nullopt;
  auto parsed = orvel_core::json::from_text<RegistrationFile>(text.expose());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A whole number of `s`, which must be all digits (at most 9 of them).
std::optional<std::int64_t> digits(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The offset east of UTC, in minutes, of a date's zone.
std::optional<std::int64_t> zone_minutes(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto hours = digits(zone.substr(1, 2));
    auto minutes = digits(zone.substr(3, 2));
    if (!hours || !minutes || *minutes > 59) return std::nullopt;
    const std::int64_t total = *hours * 60 + *minutes;
    return zone[0] == '-' ? -total : total;
  }
  static constexpr std::pair<std::string_view, int> kNamed[] = {
      {"gmt", 0},       {"ut", 0},        {"utc", 0},       {"z", 0},         {"est", -5 * 60},
      {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60}, {"mst", -7 * 60}, {"mdt", -6 * 60},
      {"pst", -8 * 60}, {"pdt", -7 * 60}};
  const std::string lower = orvel_text::ascii_lower(zone);
  for (const auto& [name, offset] : kNamed)
    if (lower == name) return offset;
  return std::nullopt;
}

// An RFC 2822 date and time ("Wed, 21 Oct 2015 07:28:00 GMT", the day name
// and the seconds optional) as milliseconds since the epoch.
std::optional<std::int64_t> mail_date_ms(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), ',', ' ');
  auto words = orvel_text::split_white_space(flat);
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  if (!words.empty() && std::find(std::begin(kDays), std::end(kDays), orvel_text::ascii_lower(words.front())) !=
                            std::end(kDays))
    words.erase(words.begin());
  if (words.size() != 5) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  const auto day = words[0].size() <= 2 ? digits(words[0]) : std::nullopt;
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), orvel_text::ascii_lower(words[1]));
  auto year = words[2].size() >= 2 && words[2].size() <= 4 ? digits(words[2]) : std::nullopt;
  if (!day || month == std::end(kMonths) || !year) return std::nullopt;
  // Two-digit years of older mail: up to 49 this century, else the last.
  if (words[2].size() == 2) *year += *year < 50 ? 2000 : 1900;
  if (words[2].size() == 3) *year += 1900;
  const std::string_view clock = words[3];
  if (clock.size() != 5 && clock.size() != 8) return std::nullopt;
  const auto hour = digits(clock.substr(0, 2));
  const auto minute = digits(clock.substr(3, 2));
  const auto second = clock.size() == 8 ? digits(clock.substr(6, 2)) : std::optional<std::int64_t>(0);
  if (clock[2] != ':' || (clock.size() == 8 && clock[5] != ':')) return std::nullopt;
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto zone = zone_minutes(words[4]);
  if (!zone) return std::nullopt;
  const auto m = static_cast<unsigned>(month - std::begin(kMonths) + 1);
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*year)), std::chrono::month(m),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return ((days * 24 + *hour) * 60 + *minute - *zone) * 60'000 + *second * 1000;
}

}  // namespace

std::int64_t retry_after(const std::optional<std::string>& header, std::int64_t now_ms) {
  constexpr std::int64_t kHour = 3'600'000;
  if (!header) return kHour;
  for (char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return kHour;
  }
  std::string_view value = orvel_text::trim_white_space(*header);
  bool negative = false;
  std::string_view number = value;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) {
    if (negative) return 0;
    // A wait of more than some thirty thousand years is read as that.
    constexpr std::int64_t kLongest = 1'000'000'000'000;
    std::int64_t seconds = 0;
    for (char c : number) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > kLongest) return kLongest * 1000;
    }
    return seconds * 1000;
  }
  if (auto at = mail_date_ms(value)) return std::max<std::int64_t>(*at - now_ms, 1000);
  return kHour;
}

bool allowed(std::string_view url) {
  auto parsed = boost::urls::parse_uri(orvel_text::trim_white_space(url));
  if (!parsed) return false;
  const auto& u = *parsed;
  if ((u.has_userinfo() && !u.user().empty()) || u.has_password()) return false;
  if (u.host().empty()) return false;
  const std::string scheme = orvel_text::ascii_lower(u.scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto bytes = u.host_ipv4_address().to_bytes();
      return bytes[0] == 127 || (bytes[0] == 100 && bytes[1] >= 64 && bytes[1] <= 127);
    }
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      const std::string host = orvel_text::ascii_lower(u.host());
      return host == "localhost" || (host.size() > kTailnetSuffix.size() && host.ends_with(kTailnetSuffix));
    }
    default:
      return false;
  }
}

std::optional<Registration> local_in(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> candidates;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!orvel_text::valid_utf8(name) || !name.starts_with("service") || !name.ends_with(".json")) continue;
    candidates.push_back(entry.path());
  }
  std::sort(candidates.begin(), candidates.end());
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const std::filesystem::path& p) { return p.filename() == "service.json"; });
  for (const auto& path : candidates) {
    auto file = read_registration(path);
    if (!file || !allowed(file->url)) continue;
    return Registration{without_trailing_slashes(orvel_text::trim_white_space(file->url)), std::move(file->password)};
  }
  return std::nullopt;
}

std::optional<Registration> local() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME")) {
    base = state;
  } else if (const char* home = std::getenv("HOME")) {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return local_in(base / "morvane");
}

std::string model_line(const MorvaneModel& model) { return model.provider + "\t" + model.id + "\t" + model.name; }

std::optional<MorvaneModel> parse_model(std::string_view line) {
  const auto first = line.find('\t');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  MorvaneModel out;
  out.provider = std::string(line.substr(0, first));
  std::string_view rest = line.substr(first + 1);
  const auto second = rest.find('\t');
  out.id = std::string(rest.substr(0, second));
  if (out.id.empty()) return std::nullopt;
  if (second == std::string_view::npos) {
    out.name = out.id;
  } else {
    std::string_view name = rest.substr(second + 1);
    out.name = std::string(name.substr(0, name.find('\t')));
  }
  return out;
}

std::vector<MorvaneModel> read_models(std::string_view text) {
  std::vector<MorvaneModel> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto model = parse_model(line)) out.push_back(std::move(*model));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

void keep_password(const std::filesystem::path& profile, const orvel_core::SecretText& password, bool test_profile) {
  auto item = secrets::open(profile, kPasswordHandle, {}, test_profile, false);
  if (!item) {
    log::note("Morvane password not kept", std::string(orvel_platform::secrets::reason(item.error())));
    return;
  }
  if (auto r = (*item)->put(password.expose()); !r)
    log::note("Morvane password not kept", std::string(orvel_platform::secrets::reason(r.error())));
}

std::optional<orvel_core::SecretText> read_password(const std::filesystem::path& profile, bool test_profile) {
  auto item = secrets::open(profile, kPasswordHandle, {}, test_profile, false);
  if (!item) return std::nullopt;
  auto got = (*item)->get();
  if (!got) return std::nullopt;
  return std::move(*got);
}

void forget_password(const std::filesystem::path& profile, bool test_profile) {
  auto item = secrets::open(profile, kPasswordHandle, {}, test_profile, false);
  if (!item) {
    log::note("Morvane password not forgotten", std::string(orvel_platform::secrets::reason(item.error())));
    return;
  }
  if (auto r = (*item)->remove(); !r)
    log::note("Morvane password not forgotten", std::string(orvel_platform::secrets::reason(r.error())));
}

orvel_store::Result<Link> read_link(orvel_store::Store& store) { return store.verdicts().morvane(); }

orvel_store::Result<void> save_link(orvel_store::Store& store, const Link& link) {
  return store.verdicts().save_morvane(link);
}

orvel_store::Result<void> forget_verdicts(orvel_store::Store& store) { return store.verdicts().forget_verdicts(); }

void Open::load(orvel_store::Store& store) {
  if (loaded_) return;
  loaded_ = true;
  auto row = read_link(store);
  link = row ? std::move(*row) : Link{};
  more = link.active;
}

std::chrono::seconds Open::back_off(Clock::time_point now) {
  due = now + wait;
  wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::seconds(60));
  return wait;
}

std::optional<Clock::time_point> next_turn(const Open& open, std::int64_t now_ms, Clock::time_point now) {
  if (!open.link.active) return std::nullopt;
  if (open.link.until_ms && now_ms < *open.link.until_ms)
    return now + std::chrono::milliseconds(*open.link.until_ms - now_ms);
  if (open.more) return now;
  return std::min(open.due, now + std::chrono::seconds(15));
}

}  // namespace orvel_engine::worker::morvane

// The HTTP side (morvane_http.hpp).
namespace orvel_engine::worker::morvane {

namespace http = source_gmail::http;
using orvel_core::Err;
using orvel_core::Result;

namespace {

// A model as the server lists it; its provider may come under any one of
// three names, and none means the server's own models.
struct RawModel {
  std::string id;
  std::optional<std::string> provider;
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_id_lower;
  std::optional<std::string> name;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"provider_id", "providerID"},
      {"provider_id_lower", "providerId"},
  };
};
ORVEL_RECORD(RawModel, id, provider, provider_id, provider_id_lower, name)

struct ModelsAnswer {
  std::vector<RawModel> data;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {{"data", {}, orvel_core::json::Presence::Required}};
};
ORVEL_RECORD(ModelsAnswer, data)

struct WriteAsk {
  std::string prompt;
};
ORVEL_RECORD(WriteAsk, prompt)

struct WrittenData {
  std::string text;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {{"text", {}, orvel_core::json::Presence::Required}};
};
ORVEL_RECORD(WrittenData, text)

struct WrittenAnswer {
  WrittenData data;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {{"data", {}, orvel_core::json::Presence::Required}};
};
ORVEL_RECORD(WrittenAnswer, data)

bool success(unsigned status) { return status >= 200 && status <= 299; }
bool refused(unsigned status) { return status == 401 || status == 403; }

}  // namespace

std::optional<std::vector<MorvaneModel>> read_models_answer(std::string_view body) {
  auto parsed = orvel_core::json::from_text<ModelsAnswer>(body);
  if (!parsed) return std::nullopt;
  std::vector<MorvaneModel> out;
  for (auto& raw : parsed->data) {
    const int named = int(raw.provider.has_value()) + int(raw.provider_id.has_value()) +
                      int(raw.provider_id_lower.has_value());
    if (named > 1) return std::nullopt;
    if (raw.id.empty()) continue;
    std::string provider = raw.provider     ? std::move(*raw.provider)
                           : raw.provider_id ? std::move(*raw.provider_id)
                           : raw.provider_id_lower ? std::move(*raw.provider_id_lower)
                                                   : std::string("morvane");
    std::string name = raw.name ? std::move(*raw.name) : raw.id;
    out.push_back(MorvaneModel{std::move(provider), std::move(raw.id), std::move(name)});
  }
  return out;
}

std::optional<std::string> read_written(std::string_view body) {
  auto parsed = orvel_core::json::from_text<WrittenAnswer>(body);
  if (!parsed) return std::nullopt;
  return std::move(parsed->data.text);
}

orvel_core::SecretText basic_authorization(const orvel_core::SecretText& password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kUser = "morvane:";
  const std::string_view secret = password.expose();
  const std::size_t n = kUser.size() + secret.size();
  auto at = [&](std::size_t i) -> unsigned {
    return static_cast<unsigned char>(i < kUser.size() ? kUser[i] : secret[i - kUser.size()]);
  };
  std::string out = "Basic ";
  out.reserve(6 + (n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned b = at(i) << 16 | (i + 1 < n ? at(i + 1) << 8 : 0) | (i + 2 < n ? at(i + 2) : 0);
    out += kAlphabet[b >> 18 & 63];
    out += kAlphabet[b >> 12 & 63];
    out += i + 1 < n ? kAlphabet[b >> 6 & 63] : '=';
    out += i + 2 < n ? kAlphabet[b & 63] : '=';
  }
  orvel_core::SecretText value(out);
  orvel_core::wipe_bytes(out.data(), out.size());
  return value;
}

namespace {

// The calls' coroutines are free functions holding copies of what they
// use, so that a call outlives the function object that started it.
boost::asio::awaitable<Result<Response, Failed>> exchange(std::shared_ptr<http::HttpClient> client, Client to,
                                                          Request request) {
  http::HttpRequest out;
  out.method = std::move(request.method);
  out.url = to.address + request.path;
  out.authorization = basic_authorization(to.password);
  if (request.body) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = std::move(request.body);
  }
  out.answer_limit = kBodyLimit;
  out.timeout = request.limit;
  auto sent = co_await client->send(std::move(out));
  if (!sent) co_return Err(Failed::Unreachable);
  if (sent->over_limit) co_return Err(Failed::BadAnswer);
  Response answer;
  answer.status = sent->status;
  answer.body = std::move(sent->body);
  if (auto value = sent->header("retry-after")) answer.retry_after = std::string(*value);
  co_return answer;
}

struct Shared {
  std::mutex lock;
  std::shared_ptr<http::HttpClient> client;
};

boost::asio::awaitable<Result<Response, Failed>> shared_exchange(std::shared_ptr<Shared> shared, Client to,
                                                                 Request request) {
  std::shared_ptr<http::HttpClient> client;
  {
    std::lock_guard held(shared->lock);
    if (!shared->client) {
      http::CurlSettings settings;
      // Servers over https are checked against the system's authorities
      // (or those SSL_CERT_FILE names).
      settings.default_verify_paths = true;
      settings.connect_timeout = std::chrono::milliseconds(5000);
      settings.request_timeout = std::chrono::milliseconds(5000);
      if (auto made = http::curl_client(std::move(settings))) shared->client = std::move(*made);
    }
    client = shared->client;
  }
  if (!client) co_return Err(Failed::Unreachable);
  co_return co_await exchange(std::move(client), std::move(to), std::move(request));
}

boost::asio::awaitable<Result<std::vector<MorvaneModel>, Failed>> ask_models(HttpCall http, Client to) {
  Request request{"GET", std::string(kModelsRoute), std::nullopt, std::chrono::milliseconds(5000)};
  // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
  auto asking = http(std::move(to), std::move(request));
  auto got = co_await std::move(asking);
  if (!got) co_return Err(got.error());
  if (refused(got->status)) co_return Err(Failed::Password);
  if (!success(got->status)) co_return Err(Failed::BadAnswer);
  auto models = read_models_answer(got->body);
  if (!models) co_return Err(Failed::BadAnswer);
  co_return std::move(*models);
}

boost::asio::awaitable<Result<std::string, Failed>> ask_text(HttpCall http, Client to, std::string prompt) {
  Request request{"POST", std::string(kWriteRoute), orvel_core::json::to_text(WriteAsk{std::move(prompt)}),
                  kWriteLimit};
  auto asking = http(std::move(to), std::move(request));
  auto got = co_await std::move(asking);
  if (!got) co_return Err(got.error());
  if (refused(got->status)) co_return Err(Failed::Password);
  if (!success(got->status)) co_return Err(Failed::BadAnswer);
  auto text = read_written(got->body);
  if (!text) co_return Err(Failed::BadAnswer);
  co_return std::move(*text);
}

}  // namespace

HttpCall http_over(std::shared_ptr<http::HttpClient> client) {
  return [client = std::move(client)](Client to, Request request) {
    return exchange(client, std::move(to), std::move(request));
  };
}

HttpCall shared_http() {
  return [shared = std::make_shared<Shared>()](Client to, Request request) {
    return shared_exchange(shared, std::move(to), std::move(request));
  };
}

ModelsCall models_over(HttpCall http) {
  return [http = std::move(http)](Client to) { return ask_models(http, std::move(to)); };
}

PromptCall prompt_over(HttpCall http) {
  return [http = std::move(http)](Client to, std::string prompt) {
    return ask_text(http, std::move(to), std::move(prompt));
  };
}

void install_http(Open& open) {
  auto http = shared_http();
  if (!open.models) open.models = models_over(http);
  if (!open.prompt) open.prompt = prompt_over(http);
  if (!open.http) open.http = std::move(http);
}

}  // namespace orvel_engine::worker::morvane
