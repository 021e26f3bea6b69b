#pragma once

// The desktop application's preferences, kept by the service so that the
// desktop and the agents share one copy: a revision number and a map from
// preference key to JSON value, saved as desktop-preferences.json in the
// profile. The store knows no defaults; a key never set is absent. Beside
// it, the two loopback routes the desktop reads and changes it through.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/list_split.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_server/http/message.hpp"

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::agents::desktop_preferences {

inline constexpr std::size_t kMaxFileBytes = 524'288;
inline constexpr std::string_view kFileName = "desktop-preferences.json";

inline constexpr std::string_view kUnreadable = "Tovra couldn't read its saved desktop preferences.";
inline constexpr std::string_view kUnsaved = "Tovra couldn't save its desktop preferences.";
inline constexpr std::string_view kTooLarge = "The desktop preferences are too large.";
inline constexpr std::string_view kNotObject = "Expected an object of desktop preferences.";
inline constexpr std::string_view kUnknown = "Unknown desktop preference.";
inline constexpr std::string_view kInvalid = "Invalid desktop preference.";
inline constexpr std::string_view kNoTheme = "No theme with that id; list_themes lists them.";

// What is stored and exchanged. `values` is always an object (its members in
// ascending byte order).
struct Snapshot {
  std::uint64_t revision = 0;
  orvel_core::json::Value values;

  // {"revision":..,"values":..}, with a boolean "badge" shown as its text.
  orvel_core::json::Value wire() const;
  // The file's content: compact, "revision" then "values".
  std::string text() const;
  // The snapshot a file's content holds, or none when it is not one.
  static std::optional<Snapshot> read(std::string_view text);
};

using Answer = orvel_core::Result<orvel_core::json::Value, std::string>;

class Preferences {
 public:
  // Loads the profile's file; never fails (an unreadable file makes every
  // operation answer kUnreadable for the life of the store).
  explicit Preferences(const std::filesystem::path& profile);

  boost::asio::awaitable<Answer> snapshot();
  boost::asio::awaitable<orvel_core::Result<std::vector<orvel_api::list::SavedSplit>, std::string>> splits();
  // Changes (seed false) or fills in what the store lacks (seed true).
  boost::asio::awaitable<Answer> update(orvel_core::json::Value values, bool seed);
  bool theme_exists(std::string_view id) const;

  // A receiver of the revision of the latest saved snapshot.
  orvel_core::task::WatchReceiver<std::uint64_t> revisions() const { return revisions_.subscribe(); }
  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& themes() const { return themes_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path themes_;
  std::variant<Snapshot, std::string> current_;  // under lock_
  orvel_core::task::WatchSender<std::uint64_t> revisions_;
  orvel_core::task::Semaphore lock_{1};
};

// Writes the bytes through `path` with its extension replaced by "tmp".
orvel_core::Result<void, std::error_code> save(const std::filesystem::path& path, std::string_view bytes);

// The `after` revision of a request target's query: none when absent; the
// reason when it is not one decimal unsigned 64-bit number given once.
orvel_core::Result<std::optional<std::uint64_t>, std::string> read_since(std::string_view target);

// GET and PUT /api/desktop/preferences over the given store (none: 404).
boost::asio::awaitable<http::Answer> get(std::shared_ptr<const http::Served> served,
                                         std::shared_ptr<Preferences> store, http::Request request);
boost::asio::awaitable<http::Answer> put(std::shared_ptr<const http::Served> served,
                                         std::shared_ptr<Preferences> store, http::Request request);

// The long poll's wait when the caller already has the current revision.
inline constexpr std::chrono::seconds kPollWait{3};

}  // namespace orvel_server::agents::desktop_preferences
