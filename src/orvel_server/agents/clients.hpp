#pragma once

// The agent clients that have talked to the service, with the two rights a
// person can grant beyond reading and organizing: sending mail and managing
// the application. Kept in `agent-clients.json` in the profile directory;
// one object per service process, safe to use from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/agents/tier.hpp"

namespace orvel_server::agents::clients {

struct Client {
  std::string id;
  std::string name;
  bool send = false;
  bool manage = false;
  std::int64_t first_ms = 0;
  std::int64_t seen_ms = 0;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"send", {}, orvel_core::json::Presence::Defaulted}, {"manage", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const Client&) const = default;
};
ORVEL_RECORD(Client, id, name, send, manage, first_ms, seen_ms)

struct ClientsFile {
  std::vector<Client> clients;
};
ORVEL_RECORD(ClientsFile, clients)

// The registry's canonical form of a client text: lower-case letters,
// digits and single inner "-", at most 40 characters; "unknown" when
// nothing is left.
std::string id_of(std::string_view text);
// The display name of a client: the known clients' own names, else the
// caller's text without control characters, trimmed, at most 40 characters.
std::string name_of(std::string_view id, std::string_view text);

// The file's text: two-space indentation, one member a line.
std::string file_text(const std::vector<Client>& clients);

class Clients {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the file; a missing or broken one gives an empty registry.
  static Clients open(const std::filesystem::path& profile);

  Clients(const Clients&) = delete;
  Clients(Clients&& other) noexcept;
  Clients& operator=(const Clients&) = delete;

  // Writes the list through a temporary file beside it.
  static orvel_core::Result<void, std::string> save(const std::filesystem::path& path,
                                                    const std::vector<Client>& clients);

  // Every client, most recently seen first.
  std::vector<Client> list() const;
  // Records a visit of the client the text names, adding it when new.
  Client seen(std::string_view text);
  // Sets the send or manage right of a known client; none for an unknown
  // one, and for any grant to "unbound".
  std::optional<Client> set(std::string_view id, Tier tier, bool value);
  bool allows(std::string_view id, Tier tier) const;
  bool forget(std::string_view id);

  const std::filesystem::path& path() const { return path_; }

  // For tests: the clock the write pacing reads, and the wall clock in ms.
  void set_clocks(Clock::time_point (*steady)(), std::int64_t (*wall_ms)());

 private:
  explicit Clients(std::filesystem::path path) : path_(std::move(path)) {}
  void write_locked();

  std::filesystem::path path_;
  mutable std::mutex lock_;
  std::vector<Client> clients_;
  std::optional<Clock::time_point> last_write_;
  Clock::time_point (*steady_)() = &Clock::now;
  std::int64_t (*wall_ms_)() = nullptr;
};

inline constexpr std::size_t kMaxClients = 32;

}  // namespace orvel_server::agents::clients
