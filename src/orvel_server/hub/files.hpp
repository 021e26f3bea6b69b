#pragma once

// The short-lived table of files handed over between a client and the
// service: a client's upload, or a file on disk that an answer names for a
// client on another computer. Each entry is fetched once, within five
// minutes, and then forgotten; nothing is written to disk and nothing
// survives a restart. One table per running service, shared by the hub thread
// and the HTTP handlers. Any thread; the lock is held only for list work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_core/task/guarded.hpp"

namespace orvel_server::hub {

inline constexpr std::uint64_t kLargestFile = 67'108'864;    // 64 MiB, allowed
inline constexpr std::uint64_t kLargestTotal = 268'435'456;  // 256 MiB, reaching it allowed
inline constexpr std::chrono::seconds kFileLifetime{300};

// What an entry holds: a file on disk, read when the entry is taken (the
// table never deletes or changes it), or the bytes themselves.
struct Content {
  struct Path {
    std::filesystem::path path;
  };
  struct Bytes {
    std::string bytes;
  };
  std::variant<Path, Bytes> v;

  static Content file(std::filesystem::path p) { return {Path{std::move(p)}}; }
  static Content bytes(std::string b) { return {Bytes{std::move(b)}}; }
};

struct Entry {
  Content content;
  std::string id;    // 32 lower-case hexadecimal characters
  std::string name;  // cleaned, never empty
  std::string mime;  // cleaned, never empty
  std::chrono::steady_clock::time_point expires;
  std::uint64_t size = 0;  // when it was put
};

// What a fetch gives: the entry's name, media type and bytes.
struct Taken {
  std::string name;
  std::string mime;
  std::string bytes;
};

// The name without control characters and slashes of either kind, trimmed of
// white space; "file" when nothing is left.
std::string clean_name(std::string_view name);
// The media type without control characters, trimmed of white space;
// "application/octet-stream" when nothing is left. Not checked further.
std::string clean_mime(std::string_view mime);

class Files {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the monotonic clock; tests hand in their own.
  explicit Files(Clock now = [] { return std::chrono::steady_clock::now(); });
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // The new entry's id, or nothing when refused: too large, metadata of a
  // file unreadable, no random source, or the table full.
  std::optional<std::string> put(std::string_view name, std::string_view mime, Content content);

  // The entry, once; nothing when unknown, expired or unreadable. The entry
  // is gone either way.
  std::optional<Taken> take(std::string_view id);

 private:
  struct State {
    std::vector<Entry> entries;  // oldest first
    std::uint64_t total = 0;
  };
  Clock now_;
  orvel_core::task::Guarded<State> state_;
};

}  // namespace orvel_server::hub
