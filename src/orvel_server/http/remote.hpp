#pragma once

// Remote access and the allowed host names: reading and switching remote
// access, reading and replacing the list of extra host names the service
// answers for, and the remote-access summary the info route carries.
//
//   GET /api/remote   remote_get   any admitted caller
//   PUT /api/remote   remote_put   the local application
//   GET /api/hosts    hosts_get    the local application
//   PUT /api/hosts    hosts_put    the local application

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/tunnel/remote.hpp"

namespace orvel_server::http {

// The answer of a change that is in force in memory but could not be written.
inline constexpr std::string_view kDoneNotSaved = "Done, but not saved: Tovra's folder can't be written to.";
// The answer of a change that could not be written and so is not in force.
inline constexpr std::string_view kNotSaved = "Not saved: Tovra's folder can't be written to.";

// The body of PUT /api/remote; other members are ignored.
struct RemoteRequest {
  bool enabled = false;
};
ORVEL_RECORD(RemoteRequest, enabled)

// Remote access as asked for (`enabled`) and as the tunnel has reached it.
struct RemoteAnswer {
  bool enabled = false;
  std::string state;  // "off", "setting_up", "connecting", "on" or "failed"
  std::optional<std::string> url;
  std::optional<std::string> reason;
  bool operator==(const RemoteAnswer&) const = default;
};
ORVEL_RECORD(RemoteAnswer, enabled, state, url, reason)

// The body and the answer of /api/hosts.
struct Hosts {
  std::vector<std::string> hosts;
  bool operator==(const Hosts&) const = default;
};
ORVEL_RECORD(Hosts, hosts)

// The remote-access summary of the info route.
struct InfoRemote {
  bool enabled = false;
  std::optional<std::string> url;
  bool operator==(const InfoRemote&) const = default;
};
ORVEL_RECORD(InfoRemote, enabled, url)

// The answer for a setting and a tunnel status.
RemoteAnswer remote_answer(bool enabled, const tunnel::Status& status);
// The answer of this moment: the stored setting and the tunnel's status.
RemoteAnswer remote_answer(const Served& served);
// "https://" and the tunnel's host while the tunnel is on; none otherwise.
std::optional<std::string> remote_url(const Served& served);
InfoRemote info_remote(const Served& served);

boost::asio::awaitable<Answer> remote_get(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> remote_put(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> hosts_get(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> hosts_put(std::shared_ptr<const Served> served, Request request);

}  // namespace orvel_server::http
