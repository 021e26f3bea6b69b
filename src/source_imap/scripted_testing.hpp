#pragma once

// For tests of the IMAP source against a scripted server, for what Dovecot
// never says (Gmail's lines, odd codes, dropped connections):
// - ReplyScript and ScriptedImap: replies in a fixed order, and an Imap
//   record over a plain connection to it (or over a connection never made,
//   for operations that must send nothing);
// - Scene and play: replies chosen by command text, every command kept, and
//   a record whose replacement connection finds nobody listening.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/wire/open_testing.hpp"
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
  bool writable = false;  // the account may change mail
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
    config.writable = account.writable;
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

inline Folder folder(std::string name, orvel_source::CollectionRole role = orvel_source::CollectionRole::Custom,
                     bool all_mail = false) {
  Folder f;
  f.display = name;
  f.name = std::move(name);
  f.role = role;
  f.all_mail = all_mail;
  return f;
}

// The folders of account "acct", by id.
inline Folders folders_of(const std::vector<Folder>& list) {
  Folders out;
  for (const Folder& f : list) out.emplace(folder_id("acct", f.name), f);
  return out;
}

// What a server that takes writes usually offers.
inline const wire::Capabilities kWriteCapabilities = {"IMAP4REV1", "UIDPLUS", "MOVE"};

// A server for account "acct" that answers by command text.
struct Scene {
  Folders folders;
  wire::Capabilities capabilities = {"IMAP4REV1"};
  bool writable = false;  // the account may change mail
  // The lines that answer one command (without tag), the tagged completion
  // under the tag "G" included; none closes the connection instead. When
  // unset, `answers` is used.
  std::function<std::optional<std::string>(const std::string& command)> answer;
  std::map<std::string, std::string> answers;  // by command; any other gets BAD
  bool gmail = false;                          // X-GM-EXT-1 is offered too
  std::set<uint64_t> gmail_ids;                // the session's known Gmail ids
  bool locked = true;                          // `act` runs with the session lock held
  std::vector<StoredLocation> stored;          // what the store holds for the account
};

struct Played {
  std::vector<std::string> sent;  // every command, tag and CRLF dropped; a literal as {n}
  std::vector<std::string> literals;
  std::string outcome;
};

// Plays `scene` and runs `act` with the session state. A replacement
// connection finds nobody listening.
inline Played play(const Scene& scene,
                   std::function<boost::asio::awaitable<std::string>(Imap&, State&)> act) {
  namespace asio = boost::asio;
  namespace t = wire::testing;
  Played out;
  t::ScriptedServer server([&](int fd) {
    for (std::string line = t::read_line(fd); line.size() >= 4; line = t::read_line(fd)) {
      std::string command = line.substr(2, line.size() - 4);
      // A synchronizing literal: its bytes follow the go-ahead, then the rest of the line.
      if (command.ends_with("}")) {
        const std::size_t n = std::stoul(command.substr(command.rfind('{') + 1));
        t::send_all(fd, "+ go\r\n");
        out.literals.push_back(t::read_exactly(fd, n));
        const std::string rest = t::read_line(fd);
        command += rest.substr(0, rest.size() - 2);
      }
      out.sent.push_back(command);
      if (scene.answer) {
        const std::optional<std::string> reply = scene.answer(command);
        if (!reply) return;
        t::send_all(fd, *reply);
        continue;
      }
      const auto found = scene.answers.find(command);
      t::send_all(fd, found == scene.answers.end() ? "G BAD unexpected\r\n" : found->second);
    }
  });
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), server.port()}, asio::use_awaitable);
        wire::Wire w(wire::Stream(wire::plain_transport(std::move(socket))),
                     wire::make_client(wire::Sizing::Normal, false), wire::data_limit(wire::Sizing::Normal));
        Config config;
        config.account = "acct";
        config.host = "127.0.0.1";
        config.port = t::free_port();
        config.writable = scene.writable;
        wire::Capabilities caps = scene.capabilities;
        if (scene.gmail) caps.push_back("X-GM-EXT-1");
        auto imap = Imap::assemble(
            Imap::Opened{config, orvel_core::SecretText("x"), caps, scene.folders, std::move(w), false, false},
            scene.stored);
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

// Runs `act` with no session lock held, as an operation that locks for itself.
inline Played play(const Scene& scene, std::function<boost::asio::awaitable<std::string>(Imap&)> act) {
  Scene unlocked = scene;
  unlocked.locked = false;
  return play(unlocked, [&](Imap& imap, State&) { return act(imap); });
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

}  // namespace source_imap::imap_testing
