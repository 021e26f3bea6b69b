#pragma once

// For tests of the IMAP source against a scripted server: a server that
// answers each command line with the next reply, and an Imap record over a
// plain connection to it (or over a connection never made, for operations
// that must send nothing).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "source_imap/imap.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap::imap_testing {

// Answers each command line with the next reply and keeps the lines; what
// the client still sends after the last reply is kept as one more entry.
struct ReplyScript {
  std::vector<std::string> replies;
  std::vector<std::string> seen;
  wire::testing::ScriptedServer server{[this](int fd) {
    namespace t = wire::testing;
    for (const std::string& reply : replies) {
      const std::string line = t::read_line(fd);
      if (line.empty()) return;
      seen.push_back(line);
      t::send_all(fd, reply);
    }
    const std::string rest = t::read_to_end(fd);
    if (!rest.empty()) seen.push_back(rest);
  }};
};

// What the record is made of; account "acct" on imap.example.com.
struct ScriptedAccount {
  Folders folders;
  wire::Capabilities caps;
  std::vector<StoredLocation> stored;
  std::string user;
  bool qresync = false;
};

struct ScriptedImap {
  boost::asio::io_context io;

  // Connected to 127.0.0.1:`port` when one is given.
  std::unique_ptr<Imap> make(ScriptedAccount account, std::optional<uint16_t> port = std::nullopt) {
    namespace w = source_imap::wire;
    Config config;
    config.account = "acct";
    config.host = "imap.example.com";
    config.user = std::move(account.user);
    boost::asio::ip::tcp::socket socket(io);
    if (port) socket.connect({boost::asio::ip::address_v4::loopback(), *port});
    w::Wire wire(w::Stream(w::plain_transport(std::move(socket))), w::make_client(w::Sizing::Normal, false),
                 w::data_limit(w::Sizing::Normal));
    return Imap::assemble(
        Imap::Opened{std::move(config), orvel_core::SecretText("secret"), std::move(account.caps),
                                  std::move(account.folders), std::move(wire), account.qresync, false},
        account.stored);
  }

  // Runs `work` on the context to its end.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); },
        boost::asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
  }
};

}  // namespace source_imap::imap_testing
