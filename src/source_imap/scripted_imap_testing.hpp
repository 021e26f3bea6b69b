#pragma once

// For tests: an IMAP source over a scripted server that answers each command
// line with the next reply, for what Dovecot never says (Gmail's items,
// replies that do not add up).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <vector>

#include "source_imap/imap.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap::imap_testing {

struct ScriptedImap {
  std::vector<std::string> replies;
  std::vector<std::string> seen;  // the command lines received

  // Runs `act` on a source of account "acct" with `capabilities` and
  // `folders`, connected to a server playing `replies`.
  void run(wire::Capabilities capabilities, Folders folders, std::function<boost::asio::awaitable<void>(Imap&)> act) {
    namespace asio = boost::asio;
    wire::testing::ScriptedServer server([this](int fd) {
      for (const std::string& reply : replies) {
        const std::string line = wire::testing::read_line(fd);
        if (line.empty()) return;
        seen.push_back(line);
        wire::testing::send_all(fd, reply);
      }
      const std::string rest = wire::testing::read_to_end(fd);
      if (!rest.empty()) seen.push_back(rest);
    });
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), server.port()});
    Config config;
    config.account = "acct";
    config.host = "imap.example.com";
    wire::Wire w(wire::Stream(wire::plain_transport(std::move(socket))), wire::make_client(wire::Sizing::Normal, false),
                 wire::data_limit(wire::Sizing::Normal));
    auto imap = Imap::assemble(Imap::Opened{config, orvel_core::SecretText("secret"), std::move(capabilities),
                                            std::move(folders), std::move(w), false, false},
                               {});
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await act(*imap); }, asio::detached);
    io.run();
    imap.reset();
    server.finish();
  }
};

}  // namespace source_imap::imap_testing
