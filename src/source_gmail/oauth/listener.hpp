#pragma once

// The loopback end of an OAuth sign-in: the browser is redirected to a port on
// this machine, and this small HTTP endpoint takes that one request, rebuilds
// the URL the browser asked for and answers with a plain page. It never judges
// the URL; the flow that owns the listener does. One task owns a listener and
// serves its connections one after the other.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url_view.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_source/error.hpp"

namespace source_gmail::oauth {

// The page for every request the flow is not waiting for; it alone goes out
// with status 404.
inline constexpr std::string_view kNotWaitingPage =
    "Tovra isn't waiting for this page. You can close it.";

// A request head larger than this is refused.
inline constexpr std::size_t kCallbackHeadLimit = 8192;

using Connection = boost::asio::ip::tcp::socket;

struct Accepted {
  Connection connection;
  boost::asio::ip::tcp::endpoint peer;
};

// One or two listening sockets on the same port (IPv4 and IPv6 loopback for
// the name localhost). Copies share the sockets, so a task that serves them
// keeps them open while it runs; releasing the last copy closes them. One
// task at a time accepts on them.
class Listener {
 public:
  explicit Listener(boost::asio::ip::tcp::acceptor first,
                    std::optional<boost::asio::ip::tcp::acceptor> second = std::nullopt);

  // The next connection on either socket; when both have one waiting, the
  // socket tried first is chosen at random, so neither starves the other. An
  // accept error is returned as it is.
  boost::asio::awaitable<orvel_core::Result<Accepted, boost::system::error_code>> accept();

  // Where the sockets listen.
  std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;

 private:
  struct Sockets {
    boost::asio::ip::tcp::acceptor first;
    std::optional<boost::asio::ip::tcp::acceptor> second;
  };
  std::shared_ptr<Sockets> sockets_;
};

// The listener for a loopback redirect URI: its host with any brackets
// removed, where the name localhost (any letter case) means 127.0.0.1 plus
// ::1 on the same port, and any other host must be an address literal; its
// explicit port. None when the port is taken (the person then pastes the
// redirected URL). No host, another host or no port is Protocol; any other
// bind error Offline; a machine without IPv6 keeps the IPv4 socket alone.
orvel_core::Result<std::optional<Listener>, orvel_source::SourceError> listen(
    const boost::asio::any_io_executor& executor, boost::urls::url_view redirect_uri);

// Reads one request head (at most 8 KiB, within 3 seconds) and gives
// "http://" + the Host value + the request target, as sent. A read error is
// Offline; everything else that is not a plain GET with one Host is Protocol.
// The bytes read are wiped.
boost::asio::awaitable<orvel_core::Result<orvel_core::SecretText, orvel_source::SourceError>>
read_callback(Connection& connection);

// The callback URL of a complete request head (the bytes up to and past the
// empty line), or Protocol.
orvel_core::Result<orvel_core::SecretText, orvel_source::SourceError> callback_of_head(
    std::string_view head);

// Writes the page with status 404 for the not-waiting page and 200 for any
// other; a write error is ignored. The caller closes the connection after.
boost::asio::awaitable<void> respond(Connection& connection, std::string_view page);

// The whole response respond() writes.
std::string response_of(std::string_view page);

}  // namespace source_gmail::oauth
