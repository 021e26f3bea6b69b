#pragma once

// What the tailnet says of this computer and of the person's other
// computers on it, as its command-line tool tells it ("status --json").
// `say` runs the tool; `read_tailnet` reads what it printed. Blocking: `say`
// waits for the program, so callers run it off the service's task threads.

#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_server::mesh::reach {

inline constexpr std::size_t kSayLimit = 4 * 1024 * 1024;  // bytes of output read
inline constexpr int kSaySeconds = 3;
inline constexpr std::size_t kOwnAddresses = 4;
inline constexpr std::size_t kPeerAddresses = 64;

// The program at `program` (a path, or a name looked up on PATH) with
// `args`, run in "/" with TAILSCALE_BE_CLI=1 added to the service's
// environment, standard input and standard error on /dev/null. Its
// standard output up to its end, at most the first 4 MiB; none when it
// cannot be started or has not ended its output within 3 s (it is then
// killed). Its exit status is not judged.
std::optional<std::string> say(const std::string& program, const std::vector<std::string>& args);

// What `say` reads, with the program's exit status when it ended of itself
// within the 3 s (-1 when a signal ended it).
struct Ran {
  std::string text;
  std::optional<int> exit;
};
std::optional<Ran> run(const std::string& program, const std::vector<std::string>& args);

struct Tailnet {
  std::vector<boost::asio::ip::address_v4> own;    // at most 4
  std::vector<boost::asio::ip::address_v4> peers;  // at most 64
};

// The facts of a status printout: none unless "BackendState" is "Running"
// and "Self" holds an integer "UserID". `own` is the first four IPv4
// addresses of "Self"."TailscaleIPs"; `peers` the IPv4 addresses of every
// entry of "Peer" with the same "UserID", "Online" true, "ShareeNode" not
// true and no tags, at most 64 in all, and none at all when "Self" carries
// tags or its user is 0. Never fails on any text.
std::optional<Tailnet> read_tailnet(std::string_view output);

}  // namespace orvel_server::mesh::reach
