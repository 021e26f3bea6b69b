#include "orvel_server/agents/desktop_preferences.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>

#include "orvel_core/json/json.hpp"
#include "orvel_core/settings.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/themes.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_server/agents/desktop_runs.hpp"
#include "orvel_server/agents/schema.hpp"
#include "orvel_server/agents/theme_controls.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/query.hpp"

namespace orvel_server::agents::desktop_preferences {

namespace json = orvel_core::json;
namespace task = orvel_core::task;
namespace fs = std::filesystem;
using orvel_core::Err;

namespace {

// The file's form; "values" is checked to be an object after reading.
struct Stored {
  std::uint64_t revision = 0;
  json::Value values;
};
ORVEL_RECORD(Stored, revision, values)

std::variant<Snapshot, std::string> load(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Snapshot{0, json::Value(json::Object{})};
    return std::string(kUnreadable);
  }
  std::string text;
  char buffer[65536];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed) return std::string(kUnreadable);
  auto read = Snapshot::read(text);
  if (!read) return std::string(kUnreadable);
  return std::move(*read);
}

std::optional<orvel_core::settings::Badge> badge_of(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  if (v.as_string() == "important") return orvel_core::settings::Badge::Important;
  if (v.as_string() == "all_unread") return orvel_core::settings::Badge::AllUnread;
  if (v.as_string() == "off") return orvel_core::settings::Badge::Off;
  return std::nullopt;
}

// The values as a sorted map of copies, so changes can replace single keys.
std::vector<std::pair<std::string, json::Value>> members(const json::Value& object) {
  std::vector<std::pair<std::string, json::Value>> out;
  for (const auto& f : object.as_object()) out.emplace_back(std::string(f.key), json::Value(f.value));
  return out;
}

void put_member(std::vector<std::pair<std::string, json::Value>>& map, std::string_view key, json::Value value) {
  for (auto& [k, v] : map)
    if (k == key) {
      v = std::move(value);
      return;
    }
  map.emplace_back(std::string(key), std::move(value));
}

const json::Value* find_member(const std::vector<std::pair<std::string, json::Value>>& map, std::string_view key) {
  for (const auto& [k, v] : map)
    if (k == key) return &v;
  return nullptr;
}

json::Value as_object(const std::vector<std::pair<std::string, json::Value>>& map) {
  json::Object o;
  for (const auto& [k, v] : map) o.push_back({k, v});
  return json::Value(o);
}

bool distinct_split_ids(const json::Value& value) {
  if (!value.is_array()) return false;
  std::set<std::string> seen;
  bool absent = false;
  for (const auto& item : value.as_array()) {
    const json::Value* id = item.is_object() ? item.find("id") : nullptr;
    if (id == nullptr || !id->is_string()) {
      if (absent) return false;
      absent = true;
      continue;
    }
    if (!seen.insert(std::string(id->as_string())).second) return false;
  }
  return true;
}

bool tidy_signature_keys(const json::Value& value) {
  if (!value.is_object()) return false;
  for (const auto& f : value.as_object()) {
    const std::string_view key = f.key;
    if (key.empty()) return false;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    if (space(key.front()) || space(key.back())) return false;
    for (char c : key)
      if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

json::Value Snapshot::wire() const {
  json::Value shown = values;
  if (const json::Value* badge = values.find("badge"); badge != nullptr && badge->is_bool()) {
    auto map = members(values);
    put_member(map, "badge", json::Value(badge->as_bool() ? "important" : "off"));
    shown = as_object(map);
  }
  return json::Value(json::Object{{"revision", json::Value(revision)}, {"values", shown}});
}

std::string Snapshot::text() const { return json::to_text(Stored{revision, values}); }

std::optional<Snapshot> Snapshot::read(std::string_view text) {
  auto stored = json::from_text<Stored>(text);
  if (!stored || !stored->values.is_object()) return std::nullopt;
  return Snapshot{stored->revision, std::move(stored->values)};
}

Preferences::Preferences(const fs::path& profile)
    : file_(profile / kFileName),
      themes_(orvel_core::themes::folder(profile)),
      current_(load(file_)),
      revisions_(task::watch<std::uint64_t>(
                     std::holds_alternative<Snapshot>(current_) ? std::get<Snapshot>(current_).revision : 0)
                     .first) {}

boost::asio::awaitable<Answer> Preferences::snapshot() {
  auto held = co_await lock_.acquire();
  if (const auto* failed = std::get_if<std::string>(&current_)) co_return Err(*failed);
  co_return std::get<Snapshot>(current_).wire();
}

boost::asio::awaitable<orvel_core::Result<std::vector<orvel_api::list::SavedSplit>, std::string>>
Preferences::splits() {
  auto held = co_await lock_.acquire();
  if (const auto* failed = std::get_if<std::string>(&current_)) co_return Err(*failed);
  const json::Value* saved = std::get<Snapshot>(current_).values.find("splits");
  if (saved == nullptr) co_return std::vector<orvel_api::list::SavedSplit>{};
  auto read = json::from_value<std::vector<orvel_api::list::SavedSplit>>(*saved);
  if (!read) co_return Err(std::string(kUnreadable));
  co_return std::move(*read);
}

bool Preferences::theme_exists(std::string_view id) const {
  if (orvel_core::settings::Theme::from_id(id)) return true;
  return theme_controls::load(themes_, id).has_value();
}

boost::asio::awaitable<Answer> Preferences::update(json::Value values, bool seed) {
  if (!values.is_object()) co_return Err(std::string(kNotObject));
  auto held = co_await lock_.acquire();
  if (const auto* failed = std::get_if<std::string>(&current_)) co_return Err(*failed);
  const Snapshot& now = std::get<Snapshot>(current_);
  auto next = members(now.values);
  const bool brings_theme = seed && values.find("theme") != nullptr && now.values.find("theme") == nullptr;
  // An object's members already stand in ascending byte order.
  for (const auto& f : values.as_object()) {
    const std::string_view key = f.key;
    const json::Value value(f.value);
    if (seed) {
      if (const json::Value* stored = find_member(next, key)) {
        if (key == "badge") {
          const auto offered = badge_of(value);
          if (stored->is_bool() && offered) {
            const bool on = stored->as_bool();
            const char* text =
                on ? (*offered == orvel_core::settings::Badge::AllUnread ? "all_unread" : "important") : "off";
            put_member(next, key, json::Value(text));
          }
          continue;
        }
        if (!(key == "accent" && brings_theme)) continue;
      }
    }
    const catalog::Spec* row = preference_controls::setter(key);
    if (row == nullptr) co_return Err(std::string(kUnknown));
    const json::Value* properties = row->schema.find("properties");
    const json::Value* schema = properties != nullptr ? properties->find("value") : nullptr;
    bool valid = schema != nullptr && catalog::matches_schema(value, *schema);
    if (valid && key == "splits") valid = distinct_split_ids(value);
    if (valid && key == "signatures") valid = tidy_signature_keys(value);
    if (valid && key == "theme" && !seed && !theme_exists(value.is_string() ? value.as_string() : ""))
      co_return Err(std::string(kNoTheme));
    if (!valid) {
      if (seed) continue;
      co_return Err(std::string(kInvalid));
    }
    put_member(next, key, value);
  }
  json::Value changed = as_object(next);
  if (changed == now.values) co_return now.wire();
  if (now.revision == std::numeric_limits<std::uint64_t>::max()) co_return Err(std::string(kUnsaved));
  Snapshot made{now.revision + 1, std::move(changed)};
  const std::string text = made.text();
  if (text.size() > kMaxFileBytes) co_return Err(std::string(kTooLarge));
  if (!save(file_, text)) co_return Err(std::string(kUnsaved));
  current_ = std::move(made);
  const Snapshot& saved = std::get<Snapshot>(current_);
  revisions_.send(saved.revision);
  co_return saved.wire();
}

orvel_core::Result<void, std::error_code> save(const fs::path& path, std::string_view bytes) {
  fs::path temp = path;
  temp.replace_extension("tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err(std::error_code(e, std::generic_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(std::error_code(e, std::generic_category()));
  }
  if (::close(fd) != 0) return Err(std::error_code(errno, std::generic_category()));
  return orvel_platform::atomic_replace(temp, path);
}

namespace {

http::Answer plain(unsigned status, std::string_view text) {
  http::Answer a;
  a.status = status;
  a.body = std::string(text);
  a.headers.set("content-type", "text/plain; charset=utf-8");
  return a;
}

}  // namespace

// The `after` of the query: none when absent; an error text when it is not
// one decimal unsigned 64-bit number given once.
orvel_core::Result<std::optional<std::uint64_t>, std::string> read_since(std::string_view target) {
  std::optional<std::uint64_t> after;
  std::string_view rest = http::query_text(target);
  bool given = false;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string key = http::form_decode(pair.substr(0, eq));
    if (key != "after") continue;
    if (given) return Err(std::string("duplicate field `after`"));
    given = true;
    const std::string value = eq == std::string_view::npos ? std::string() : http::form_decode(pair.substr(eq + 1));
    if (value.empty()) return Err(std::string("after: cannot parse integer from empty string"));
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return Err(std::string("after: invalid digit found in string"));
      if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10)
        return Err(std::string("after: number too large to fit in target type"));
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    after = n;
  }
  return after;
}

boost::asio::awaitable<http::Answer> get(std::shared_ptr<const http::Served> served,
                                         std::shared_ptr<Preferences> store, http::Request request) {
  auto after = read_since(request.target);
  if (!after) co_return plain(400, "Failed to deserialize query string: " + after.error());
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&admitted)) co_return std::move(*refusal);
  if (!store) co_return http::empty(404);
  auto revisions = store->revisions();
  const std::uint64_t revision = revisions.borrow_and_update();
  if (*after && **after == revision) {
    auto changed = task::changed(revisions);
    auto limit = task::sleep_for(kPollWait);
    (void)co_await task::select(std::move(changed), std::move(limit));
  }
  auto now = co_await store->snapshot();
  if (!now) co_return http::error(500, now.error());
  co_return http::json(200, *now);
}

boost::asio::awaitable<http::Answer> put(std::shared_ptr<const http::Served> served,
                                         std::shared_ptr<Preferences> store, http::Request request) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&admitted)) co_return std::move(*refusal);
  if (!store) co_return http::empty(404);
  auto read = co_await http::read(std::chrono::seconds(5), request.body, kMaxFileBytes);
  if (auto* refusal = std::get_if<http::Answer>(&read)) {
    const unsigned status = refusal->status == 408 || refusal->status == 413 ? refusal->status : 400;
    co_return http::empty(status);
  }
  auto body = json::parse(std::get<std::string>(read));
  if (!body || !body->is_object() || body->as_object().size() != 1) co_return http::empty(400);
  const auto& only = *body->as_object().begin();
  const std::string_view member = only.key;
  if (member != "seed" && member != "changes") co_return http::empty(400);
  const json::Value values(only.value);
  if (!values.is_object()) co_return http::error(400, kNotObject);
  auto updated = co_await store->update(values, member == "seed");
  if (updated) co_return http::json(200, *updated);
  const std::string& text = updated.error();
  co_return http::error(text == kUnsaved || text == kUnreadable ? 500 : 400, text);
}

}  // namespace orvel_server::agents::desktop_preferences
