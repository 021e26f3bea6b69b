#pragma once

// What hosts and the owner call around the engine rather than through it: the
// start options, who asked for a command and under which key, and the checks a
// host runs on a profile folder before it starts an engine there.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_api/accounts.hpp"
#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/profile.hpp"

namespace orvel_engine::mesh {
class Peers;
}
namespace orvel_engine::providers {
struct Providers;  // providers/providers.hpp
}

namespace orvel_engine::api {

// How an engine is started; moved to the owner thread unchanged.
struct Options {
  std::filesystem::path profile;
  // The head check interval; the owner keeps it within 100 ms .. 3600 s.
  std::chrono::nanoseconds poll = std::chrono::seconds(60);
  // The service's peer table, when the engine may reach the other servers.
  std::shared_ptr<mesh::Peers> peers;
  // The mail providers' clients the program gives; none: the engine keeps
  // the ones its accounts role starts with (none, or a test's stand-ins).
  std::shared_ptr<const providers::Providers> providers;
  bool diagnose_http = false;
  bool allow_send = false;
  bool background = false;
  // A test fixture profile: the owner refuses to run it.
  bool fixture = false;
  // A profile without accounts is filled with the demonstration mailbox.
  bool demo = false;
  // The folder is the profile itself: no copy of it is looked for.
  bool this_is_the_profile = false;
  bool prefetch = false;
  // A forced network path; Unknown watches the real network.
  orvel_api::accounts::NetworkPath network = orvel_api::accounts::NetworkPath::Unknown;
};

// Who asked for a command: 0 is the person's own app (what `submit` uses); the
// service's hub sets 1 for the other clients it serves.
enum class Asker : std::uint8_t { Local = 0, Remote = 1 };

// The key under which a host may repeat a request and get the first answer.
struct RequestKey {
  std::string who;  // "password", "device:<id>", "peer:<id>" or "local"
  std::string key;  // the client's own key
  bool operator==(const RequestKey&) const = default;
};

// The newest schema version this build reads and writes.
inline constexpr std::int32_t kSupportedSchema = 25;

// What a profile folder's database is to this build.
struct CheckOutcome {
  struct NoStore {  // no database file yet: a new profile
    bool operator==(const NoStore&) const = default;
  };
  struct Readable {
    std::int32_t version = 0;
    bool operator==(const Readable&) const = default;
  };
  struct Newer {  // written by a newer build that does not allow this one
    std::int32_t version = 0;
    std::int32_t supported = kSupportedSchema;
    bool operator==(const Newer&) const = default;
  };
  struct NotAStore {
    bool operator==(const NotAStore&) const = default;
  };
  std::variant<NoStore, Readable, Newer, NotAStore> v;
  bool operator==(const CheckOutcome&) const = default;
};

// Judges from the database's version facts alone; never takes the writer's lock.
CheckOutcome check_profile(const std::filesystem::path& profile);

// Why an engine cannot start on `profile`, in the order disk full, failed
// repair, then what check_profile finds; nothing when it may start.
std::optional<orvel_api::profile::StartFailure> start_failure(const std::filesystem::path& profile);

// The account count (0 when it cannot be read) and the last failed sign-in.
orvel_api::profile::ProfileFacts profile_facts(const std::filesystem::path& profile);

// The record of the last failed sign-in, "sign-in-failed" in the folder: four
// lines (time in ms, kind, fault code, message; the last may be missing).
// Nothing when the file is absent or malformed.
std::optional<orvel_api::profile::FailedSignIn> read_failed_sign_in(
    const std::filesystem::path& profile);

// Leaves "check-on-open" in the folder PROFILE_DIR holds, so that the next start
// checks the database; does nothing before an owner has set the folder. Safe on
// any thread; registered as the process's first-damage callback.
void write_check_marker() noexcept;

// The process-wide profile folder of the running owner (set at every start) and
// the identification of the profile this folder was copied from, if it is a copy.
void set_profile_dir(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> profile_dir();
void set_profile_copy(std::optional<std::string> copy_of);
std::optional<std::string> profile_copy();

// One row of an account's step check: counts at the provider and here.
struct StepRow {
  std::string place;
  std::uint64_t provider_total = 0;
  std::uint64_t provider_unread = 0;
  std::uint64_t local_total = 0;
  std::uint64_t local_unread = 0;
  bool conversations = false;
};

// One difference per row, in row order, places renamed through `names`.
std::vector<orvel_api::accounts::StepDifference> step_from(
    std::span<const StepRow> rows, const std::map<std::string, std::string, std::less<>>& names);

// SHA-256 of `bytes` in lower-case hexadecimal (64 characters).
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Whether this build carries a Google sign-in client of its own; the
// registration itself is never shown.
bool google_built_in();

// How a recorded token answer was asked for.
struct TokenAsk {
  bool want_modify = false;
  bool is_refresh = false;
};

// Judges a recorded provider answer of `kind` and says so in one line
// beginning "ok " or "error "; never prints a token or an address.
std::string parse_check(std::string_view kind, std::uint16_t status, TokenAsk ask,
                        std::span<const std::uint8_t> body);

// Runs the one-click unsubscribe gate on `address`: "allowed public",
// "allowed test-loopback" or "refused " and the fault's code.
std::string one_click_check(std::string_view address, bool allow_loopback);

}  // namespace orvel_engine::api
