#pragma once

// For tests of the message readers: a scripted server that answers each
// command line from a table, and an IMAP record of account "acct" on it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/wire/open_testing.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap::fetch_testing {

struct Played {
  std::vector<std::string> sent;  // command lines without tag and CRLF
  std::string outcome;
};

struct Scene {
  std::map<std::string, std::string> answers;  // untagged lines and the tagged status, by command
  Folders folders;
  bool gmail = false;
  std::set<uint64_t> gmail_ids;  // the session's known Gmail ids
  bool locked = true;            // `act` runs with the session lock held
};

inline Folder folder(std::string name,
                     orvel_source::CollectionRole role = orvel_source::CollectionRole::Custom,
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

// Plays `scene` and runs `act` with the session state held. A command not in
// the table gets BAD; a replacement connection finds nobody listening.
inline Played play(const Scene& scene,
                   std::function<boost::asio::awaitable<std::string>(Imap&, State&)> act) {
  namespace asio = boost::asio;
  Played out;
  wire::testing::ScriptedServer server([&](int fd) {
    for (std::string line = wire::testing::read_line(fd); !line.empty();
         line = wire::testing::read_line(fd)) {
      const std::string command = line.substr(2, line.size() - 4);
      out.sent.push_back(command);
      const auto found = scene.answers.find(command);
      wire::testing::send_all(
          fd, found == scene.answers.end() ? "G BAD unexpected\r\n" : found->second);
    }
  });
  wire::testing::ScriptedServer closed([](int) {});
  const uint16_t nowhere = closed.port();
  closed.finish();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), server.port()},
                                      asio::use_awaitable);
        wire::Wire w(wire::Stream(wire::plain_transport(std::move(socket))),
                     wire::make_client(wire::Sizing::Normal, false),
                     wire::data_limit(wire::Sizing::Normal));
        Config config;
        config.account = "acct";
        config.host = "127.0.0.1";
        config.port = nowhere;
        wire::Capabilities caps = {"IMAP4REV1"};
        if (scene.gmail) caps.push_back("X-GM-EXT-1");
        auto imap = Imap::assemble(Imap::Opened{config, orvel_core::SecretText("x"), caps,
                                                scene.folders, std::move(w), false, false},
                                   {});
        std::optional<Imap::StateGuard> state = co_await imap->lock_state();
        (*state)->gmail_ids = scene.gmail_ids;
        State& held = **state;
        if (!scene.locked) state.reset();
        out.outcome = co_await act(*imap, held);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  server.finish();
  return out;
}

}  // namespace source_imap::fetch_testing
