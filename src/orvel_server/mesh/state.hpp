#pragma once

// This computer's place in the mesh and the two profile files that keep it:
// "mesh-key", the private mesh key sealed to this machine, and "mesh.json",
// the signed membership list with the settings that go with it. `Own` is
// the state while the mesh is on; `OffReason` says why it is off. Plain,
// blocking file work: the core calls these under its lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/list/records.hpp"
#include "orvel_server/io_error.hpp"
#include "orvel_server/mesh/reach.hpp"

namespace orvel_server::mesh {

namespace tls {
class Own;
}

inline constexpr std::string_view kKeyFile = "mesh-key";
inline constexpr std::string_view kStateFile = "mesh.json";
inline constexpr std::size_t kKeyFileLimit = 4096;
inline constexpr std::size_t kStateFileLimit = 4194304;

// Why the mesh is off. `Unsupported` is never produced; it keeps its code.
enum class OffReason : std::uint8_t { Unsupported, Copied, OtherComputer, Unreadable, NoMachine };

// "unsupported", "copied", "other_computer", "unreadable", "no_machine".
std::string_view word(OffReason reason);

// This computer's mesh state while the mesh is on.
struct Own {
  std::optional<std::int64_t> compared_ms;        // the last comparison with a peer's list
  std::optional<std::int64_t> saved_compared_ms;  // `compared_ms` as last written
  orvel_mesh::list::List list;
  std::vector<std::chrono::steady_clock::time_point> device_adds;  // recent device additions
  std::optional<std::string> removed_by;
  std::optional<std::string> name;  // the person's name for this computer
  std::shared_ptr<const orvel_mesh::identity::Identity> identity;
  std::shared_ptr<const tls::Own> tls;
  orvel_api::mesh::Reach reach;
  bool removed = false;
  bool unsaved = false;  // the last write of mesh.json failed

  // This computer's server id.
  std::string id() const;
  // The settled entry of this computer, or none.
  const orvel_mesh::list::Server* self() const;
  // The list's servers other than this one, in list order.
  std::vector<const orvel_mesh::list::Server*> others() const;
};

// The stored form of `Own` in mesh.json.
struct Stored {
  std::uint64_t version = 0;
  std::string list;  // the list's document, unpadded base64url
  orvel_api::mesh::Reach reach;
  std::optional<std::int64_t> compared_ms;
  bool removed = false;
  std::optional<std::string> removed_by;
  std::optional<std::string> name;
  std::uint64_t revision = 0;

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"version", {}, orvel_core::json::Presence::Required},
      {"list", {}, orvel_core::json::Presence::Required},
      {"reach", {}, orvel_core::json::Presence::Required},
      {"removed", {}, orvel_core::json::Presence::Defaulted},
      {"revision", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const Stored&) const = default;
};
ORVEL_RECORD(Stored, version, list, reach, compared_ms, removed, removed_by, name, revision)

// Milliseconds since the Unix epoch; 0 when the clock reads before it.
std::int64_t now_ms();

// A private file's bytes (none when it does not exist). Refused as invalid
// data: not a regular file, or larger than `limit`. Loose permissions are
// tightened to 0600 on the way. The caller wipes what it is given.
orvel_core::Result<std::optional<std::string>, IoError> read_private(const std::filesystem::path& path,
                                                                     std::size_t limit);

// Replaces `dir/name` whole: a new 0600 file "name.<11 random>.tmp",
// written, flushed and renamed over it; on failure the old file stays.
orvel_core::Result<void, IoError> write_private(const std::filesystem::path& dir, std::string_view name,
                                                std::string_view bytes);

// The text of mesh.json for `own`.
std::string stored_text(const Own& own);
// Writes mesh.json; leaves `unsaved` and `saved_compared_ms` to the caller.
orvel_core::Result<void, IoError> save(const std::filesystem::path& dir, const Own& own);

// A new mesh with this computer as its only member; both files written.
orvel_core::Result<Own, OffReason> begin(const std::filesystem::path& dir, const reach::Computer& computer);

// The state of the profile: opened from its files, or a new mesh when it
// has none (or when it is a copy the person confirmed).
orvel_core::Result<Own, OffReason> opened(const std::filesystem::path& dir, const reach::Computer& computer,
                                          bool copied, bool confirmed);

// The display name of the only other server of the list, or none.
std::optional<std::string> only_other(const Own& own);

// The name a settled server is shown by: its stated name, else its entry's.
std::string display_name(const orvel_mesh::list::Server& server);

}  // namespace orvel_server::mesh
