#pragma once

// The tunnel files: one directory per profile under a root, holding the
// identity of that profile's tunnel. Every file is written whole, owner only
// (0600), through a temporary file beside it that is flushed to disk and
// renamed over the target. Holds no lock and no mutable state: may be shared
// between tasks; each operation blocks its thread for its file operations.
// The token and the private key are written to their own files only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orlun/error.hpp"
#include "orlun/identity.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/error.hpp"
#include "orvel_core/result.hpp"

namespace orlun::storage {

template <class T>
using Result = orvel_core::Result<T, error::Error>;

// "pending.json": a tunnel whose certificate is still being issued.
struct PendingFile {
  std::string id;
  std::string hostname;
  std::string csr;  // PEM
  bool operator==(const PendingFile&) const = default;
};
ORVEL_RECORD(PendingFile, id, hostname, csr)

// "tunnel.json": a complete tunnel.
struct TunnelFile {
  std::string id;
  std::string hostname;
  std::string certificate_expiry;  // the service's "expiry", unchanged
  bool operator==(const TunnelFile&) const = default;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {{"certificate_expiry", "certificateExpiry"}};
};
ORVEL_RECORD(TunnelFile, id, hostname, certificate_expiry)

// The pretty JSON the files hold: one member a line, two spaces in, and a
// final line feed.
std::string to_json(const PendingFile& record);
std::string to_json(const TunnelFile& record);

// The files' JSON read back: any white space and member order, unknown
// members skipped, the array of the three values taken too.
orvel_core::Result<PendingFile, orvel_core::json::Error> read_pending_file(std::string_view text);
orvel_core::Result<TunnelFile, orvel_core::json::Error> read_tunnel_file(std::string_view text);

// Writes `bytes` to `path` whole: a temporary file beside it (its extension
// replaced by "tmp-" and the process id), owner only, flushed, renamed over
// `path`. On failure the old file stays and the temporary file is left.
Result<void> write_secret(const std::filesystem::path& path, std::string_view bytes);
// The file's text; nothing when it does not exist. Not UTF-8 is an error.
Result<std::optional<std::string>> read_optional(const std::filesystem::path& path);

class Storage {
 public:
  explicit Storage(std::filesystem::path root) : root_(std::move(root)) {}
  // The root under the user's data directory: XDG_DATA_HOME, else
  // .local/share under HOME, with the folder "orlun".
  static Storage default_root();

  const std::filesystem::path& root() const { return root_; }

  // root/profile for a valid profile name (1 to 63 of lowercase letters,
  // digits and "-", first and last not "-"), else Error::Other.
  Result<std::filesystem::path> profile_dir(std::string_view profile) const;
  // The same, made with its missing parents (each 0700) when absent.
  Result<std::filesystem::path> ensure_dir(std::string_view profile) const;

  Result<std::optional<identity::PendingIdentity>> load_pending(std::string_view profile) const;
  // "token", "private-key.pem", then "pending.json": its presence means the
  // other two were written before it.
  Result<void> save_pending(std::string_view profile, const identity::PendingIdentity& pending) const;

  Result<std::optional<identity::Identity>> load(std::string_view profile) const;
  // Every file of the complete identity, "tunnel.json" last, then
  // "pending.json" removed.
  Result<void> save(std::string_view profile, const identity::Identity& identity) const;

 private:
  std::filesystem::path root_;
};

}  // namespace orlun::storage
