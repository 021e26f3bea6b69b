#pragma once

// For tests of the IMAP write operations against answers Dovecot never
// gives (Gmail's folders, odd SELECT codes, dropped connections): an IMAP
// source record on a scripted server that answers each command line through
// a function and records every command it was sent.


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap::moves_testing {

namespace asio = boost::asio;

inline Folder folder(std::string name, orvel_source::CollectionRole role = orvel_source::CollectionRole::Custom,
                     bool all_mail = false) {
  Folder f;
  f.display = name;
  f.name = std::move(name);
  f.role = role;
  f.all_mail = all_mail;
  return f;
}

inline Folders folders_of(const std::vector<Folder>& list) {
  Folders out;
  for (const Folder& f : list) out.emplace(folder_id("acct", f.name), f);
  return out;
}

struct Played {
  std::vector<std::string> sent;  // every command, tag and CRLF dropped; a literal as {n}
  std::vector<std::string> literals;
  std::string outcome;
};

struct Server {
  Folders folders;
  wire::Capabilities capabilities = {"IMAP4REV1", "UIDPLUS", "MOVE"};
  bool writable = true;
  // The lines that answer one command (without tag), the tagged completion
  // under the tag "G" included; none closes the connection instead.
  std::function<std::optional<std::string>(const std::string& command)> answer;
};

// Runs `act` on account "acct" served by `server`.
inline Played play(const Server& server, std::function<asio::awaitable<std::string>(Imap&)> act) {
  Played out;
  wire::testing::ScriptedServer scripted([&](int fd) {
    for (std::string line = wire::testing::read_line(fd); line.size() >= 4; line = wire::testing::read_line(fd)) {
      std::string command = line.substr(2, line.size() - 4);
      // A synchronizing literal: its bytes follow the go-ahead, then the rest of the line.
      if (command.ends_with("}")) {
        const std::size_t open = command.rfind('{');
        const std::size_t n = std::stoul(command.substr(open + 1));
        wire::testing::send_all(fd, "+ go\r\n");
        out.literals.push_back(wire::testing::read_exactly(fd, n));
        const std::string rest = wire::testing::read_line(fd);
        command += rest.substr(0, rest.size() - 2);
      }
      out.sent.push_back(command);
      const std::optional<std::string> reply = server.answer(command);
      if (!reply) return;
      wire::testing::send_all(fd, *reply);
    }
  });
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), scripted.port()}, asio::use_awaitable);
        wire::Wire w(wire::Stream(wire::plain_transport(std::move(socket))),
                     wire::make_client(wire::Sizing::Normal, false), wire::data_limit(wire::Sizing::Normal));
        Config config;
        config.account = "acct";
        config.writable = server.writable;
        auto imap = Imap::assemble(Imap::Opened{config, orvel_core::SecretText("x"), server.capabilities,
                                                server.folders, std::move(w), false, false},
                                   {});
        out.outcome = co_await act(*imap);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  scripted.finish();
  return out;
}

inline std::string failure_of(const SourceError& e) {
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
}

// The mailbox a SELECT or EXAMINE names, quotes taken off.
inline std::string mailbox_of(const std::string& command) {
  std::string name = command.substr(command.find(' ') + 1);
  if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

}  // namespace source_imap::moves_testing
