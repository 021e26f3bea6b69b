#pragma once

// service-auth.json: the service password, the salt that keys session
// tokens, the remote-access flag, the allowed host names and one record for
// each signed-in browser, program or device. The store (auth.hpp) reads it
// once at start and writes it whole after every change; this file holds its
// records, the reading at start (with the upgrade of the earlier layout) and
// the writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/io_error.hpp"
#include "orvel_server/secrets.hpp"

namespace orvel_server::auth {

// The user name of password sign-in, the same for every client.
inline constexpr std::string_view kUserName = "orvel";

// Bytes as two lower-case hexadecimal digits each.
using orvel_server::secrets::hex;

// How a session is carried.
enum class SessionKind : std::uint8_t { LoopbackCookie, RemoteCookie, Token };
BOOST_DESCRIBE_ENUM(SessionKind, LoopbackCookie, RemoteCookie, Token)

// One session record, oldest first in the file.
struct Device {
  std::string id;    // 16 lower-case hex digits, or an id the issuer gave
  std::string name;  // cleaned, at most 80 characters
  std::uint64_t created_ms = 0;
  std::uint64_t seen_ms = 0;
  std::uint64_t expires_s = 0;  // counts while now in whole seconds is below it
  SessionKind kind = SessionKind::Token;
  std::optional<std::string> by;   // the record that vouched for this one
  std::optional<std::string> key;  // the device's public key text
  bool password = false;           // admitted with the service password
  bool by_key = false;             // issued for a proven mesh device key
  std::optional<std::string> setup;  // the set-up mark; never on tokens

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"by", {}, orvel_core::json::Presence::Defaulted, orvel_core::json::Omit::WhenNone},
      {"key", {}, orvel_core::json::Presence::Defaulted, orvel_core::json::Omit::WhenNone},
      {"password", {}, orvel_core::json::Presence::Defaulted, orvel_core::json::Omit::WhenFalse},
      {"by_key", {}, orvel_core::json::Presence::Defaulted, orvel_core::json::Omit::WhenFalse},
      {"setup", {}, orvel_core::json::Presence::Defaulted, orvel_core::json::Omit::WhenNone},
  };
  bool operator==(const Device&) const = default;
};
ORVEL_RECORD(Device, id, name, created_ms, seen_ms, expires_s, kind, by, key, password, by_key, setup)

// The whole file, version 2.
struct AuthFile {
  std::uint32_t version = 2;
  std::string password;
  std::string salt;  // 43 letters; the text itself keys the session key
  bool remote = false;
  std::vector<std::string> allowed_hosts;
  std::vector<Device> devices;
  bool operator==(const AuthFile&) const = default;
};
ORVEL_RECORD(AuthFile, version, password, salt, remote, allowed_hosts, devices)

// The debug text hides the password and the salt.
void json_debug(std::string& out, const AuthFile& f);

// The layout of version 1: no salt and no device records. Read only to
// learn the version and to upgrade.
struct Earlier {
  std::uint32_t version = 0;
  std::string password;
  bool remote = false;
  std::vector<std::string> allowed_hosts;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"password", {}, orvel_core::json::Presence::Defaulted},
      {"remote", {}, orvel_core::json::Presence::Defaulted},
      {"allowed_hosts", {}, orvel_core::json::Presence::Defaulted},
  };
};
ORVEL_RECORD(Earlier, version, password, remote, allowed_hosts)

void json_debug(std::string& out, const Earlier& f);

// The failure of a draw from the random source.
IoError no_random_source();

// A generated password: 32 letters of "A-Za-z0-9-_", each from one random
// byte (its low six bits); none when the random source fails.
std::optional<std::string> new_password();
// A new salt: 32 random bytes as unpadded URL-safe base64.
std::optional<std::string> make_salt();
// Whether a password has the generated form.
bool generated_form(std::string_view password);

// The file's text: indented by two spaces a level, members in order, absent
// and false optional members left out, no final line feed.
std::string render(const AuthFile& file);

// Writes the whole file owner-only through a temporary file beside it,
// synced and renamed over it; on failure the temporary file is removed and
// the old file is left as it was.
orvel_core::Result<void, IoError> save(const std::filesystem::path& path, const AuthFile& file);

// What opening found: the state, and whether it was made or upgraded.
struct Opened {
  AuthFile file;
  bool written = false;
};

// Reads the file at start: makes and writes a new one when there is none,
// first takes group and other bits off one that has them, upgrades version
// 1 and writes it, refuses other versions and unreadable text.
orvel_core::Result<Opened, IoError> read_at_start(const std::filesystem::path& path);

}  // namespace orvel_server::auth

template <>
inline constexpr std::array<std::string_view, 3> orvel_core::json::enum_texts<orvel_server::auth::SessionKind> = {
    "loopback_cookie", "remote_cookie", "token"};
