#include "orvel_server/agents/clients.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include "orvel_core/json/json.hpp"
#include "orvel_platform/platform.hpp"

namespace orvel_server::agents::clients {

namespace fs = std::filesystem;
namespace json = orvel_core::json;

std::string id_of(std::string_view text) {
  std::string id;
  for (char ch : text) {
    if (ch >= 'A' && ch <= 'Z') id.push_back(static_cast<char>(ch - 'A' + 'a'));
    else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) id.push_back(ch);
    else if ((ch == ' ' || ch == '-' || ch == '.' || ch == '_') && !id.empty() && id.back() != '-') id.push_back('-');
    if (id.size() >= 40) break;
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id.empty() ? std::string("unknown") : id;
}

namespace {

struct Known {
  std::string_view id, name;
};
constexpr Known kKnown[] = {
    {"claude-code", "Claude Code"}, {"codex", "Codex"}, {"cursor", "Cursor"}, {"morvane", "Morvane"}, {"zed", "Zed"},
};

// One code point of UTF-8 text starting at i, and its length; a broken byte
// counts as one character of its own.
std::pair<char32_t, std::size_t> step(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {b, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, n};
}

bool space(char32_t c) {
  return c == ' ' || (c >= 9 && c <= 13) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::int64_t wall_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
}

void quoted(std::string& out, std::string_view text) { json::append_text(out, std::string(text)); }

}  // namespace

std::string name_of(std::string_view id, std::string_view text) {
  for (const auto& k : kKnown)
    if (k.id == id) return std::string(k.name);
  // Control characters out, then white space trimmed at both ends.
  std::vector<std::pair<char32_t, std::string_view>> kept;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = step(text, i);
    if (!(c < 32 || (c >= 127 && c <= 159))) kept.emplace_back(c, text.substr(i, n));
    i += n;
  }
  std::size_t from = 0, to = kept.size();
  while (from < to && space(kept[from].first)) ++from;
  while (to > from && space(kept[to - 1].first)) --to;
  if (from == to) return "Unknown agent";
  std::string name;
  for (std::size_t i = from; i < to && i - from < 40; ++i) name += kept[i].second;
  return name;
}

std::string file_text(const std::vector<Client>& clients) {
  std::string out = "{\n  \"clients\": ";
  if (clients.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const Client& c = clients[i];
    out += "    {\n      \"id\": ";
    quoted(out, c.id);
    out += ",\n      \"name\": ";
    quoted(out, c.name);
    out += ",\n      \"send\": ";
    out += c.send ? "true" : "false";
    out += ",\n      \"manage\": ";
    out += c.manage ? "true" : "false";
    out += ",\n      \"first_ms\": " + std::to_string(c.first_ms);
    out += ",\n      \"seen_ms\": " + std::to_string(c.seen_ms);
    out += i + 1 < clients.size() ? "\n    },\n" : "\n    }\n";
  }
  out += "  ]\n}";
  return out;
}

Clients::Clients(Clients&& other) noexcept : path_(std::move(other.path_)) {
  std::lock_guard held(other.lock_);
  clients_ = std::move(other.clients_);
  last_write_ = other.last_write_;
  steady_ = other.steady_;
  wall_ms_ = other.wall_ms_;
}

Clients Clients::open(const fs::path& profile) {
  Clients c(profile / "agent-clients.json");
  std::ifstream in(c.path_, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (!in.bad()) {
      auto read = json::from_text<ClientsFile>(text.str());
      if (read) c.clients_ = std::move(read->clients);
    }
  }
  return c;
}

orvel_core::Result<void, std::string> Clients::save(const fs::path& path, const std::vector<Client>& clients) {
  const std::string text = file_text(clients);
  const fs::path temp = path.parent_path() / "agent-clients.json.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return orvel_core::Err(std::string("open failed"));
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return orvel_core::Err(std::string("write failed"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return orvel_core::Err(std::string("flush failed"));
  }
  if (::close(fd) != 0) return orvel_core::Err(std::string("close failed"));
  auto replaced = orvel_platform::atomic_replace(temp, path);
  if (!replaced) return orvel_core::Err(std::string("replace failed"));
  return {};
}

void Clients::set_clocks(Clock::time_point (*steady)(), std::int64_t (*wall_ms)()) {
  std::lock_guard held(lock_);
  steady_ = steady;
  wall_ms_ = wall_ms;
}

void Clients::write_locked() {
  last_write_ = steady_();
  (void)save(path_, clients_);  // the next write tries again with the whole list
}

std::vector<Client> Clients::list() const {
  std::vector<Client> copy;
  {
    std::lock_guard held(lock_);
    copy = clients_;
  }
  std::stable_sort(copy.begin(), copy.end(), [](const Client& a, const Client& b) { return a.seen_ms > b.seen_ms; });
  return copy;
}

Client Clients::seen(std::string_view text) {
  const std::string id = id_of(text);
  std::string name = name_of(id, text);
  std::lock_guard held(lock_);
  const std::int64_t now = wall_ms_ != nullptr ? wall_ms_() : wall_now_ms();
  for (auto& c : clients_) {
    if (c.id != id) continue;
    c.name = std::move(name);
    c.seen_ms = now;
    Client copy = c;
    if (!last_write_ || std::chrono::duration_cast<std::chrono::seconds>(steady_() - *last_write_).count() > 59)
      write_locked();
    return copy;
  }
  while (clients_.size() >= kMaxClients) {
    auto oldest = std::min_element(clients_.begin(), clients_.end(),
                                   [](const Client& a, const Client& b) { return a.seen_ms < b.seen_ms; });
    clients_.erase(oldest);
  }
  clients_.push_back(Client{id, std::move(name), false, false, now, now});
  Client copy = clients_.back();
  write_locked();
  return copy;
}

std::optional<Client> Clients::set(std::string_view id, Tier tier, bool value) {
  if (id == "unbound" && value) return std::nullopt;
  std::lock_guard held(lock_);
  for (auto& c : clients_) {
    if (c.id != id) continue;
    if (tier == Tier::Send || tier == Tier::Manage) {
      (tier == Tier::Send ? c.send : c.manage) = value;
      Client copy = c;
      write_locked();
      return copy;
    }
    return c;
  }
  return std::nullopt;
}

bool Clients::allows(std::string_view id, Tier tier) const {
  if (tier == Tier::Read || tier == Tier::Organize) return true;
  std::lock_guard held(lock_);
  for (const auto& c : clients_)
    if (c.id == id) return tier == Tier::Send ? c.send : c.manage;
  return false;
}

bool Clients::forget(std::string_view id) {
  std::lock_guard held(lock_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->id != id) continue;
    clients_.erase(it);
    write_locked();
    return true;
  }
  return false;
}

}  // namespace orvel_server::agents::clients
