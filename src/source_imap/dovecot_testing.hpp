#pragma once

// A test Dovecot with the IMAP source opened on it, and the changes made
// behind the source's back through imaplib (tests/servers/imap_put.py).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/imap.hpp"

namespace source_imap::imap_testing {

inline std::string kind_of(const SourceError& e) {
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
}

class DovecotImap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(authority_.ok());
    ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  }

  virtual Config settings() const {
    Config c;
    c.account = "acct";
    c.host = "localhost";
    c.user = "alice";
    c.port = dovecot_.imaps_port();
    return c;
  }

  // imap_put.py's standard output for the command and its arguments after
  // the server folder and the user; the test fails when it fails.
  std::string put_tool(const std::string& command, const std::vector<std::string>& rest,
                       std::string_view input = {}) {
    std::vector<std::string> args = {
        (orvel_testing::source_root() / "tests/servers/imap_put.py").string(), command,
        dovecot_.dir().string(), "alice"};
    args.insert(args.end(), rest.begin(), rest.end());
    const orvel_testing::Ran ran = orvel_testing::run_program(args, input);
    EXPECT_EQ(ran.status, 0) << command;
    return ran.out;
  }
  // Appends a message and answers its UID.
  uint32_t put(const std::string& folder, const std::string& subject, const std::string& body,
               std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {folder};
    args.insert(args.end(), flags.begin(), flags.end());
    const std::string message =
        "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject +
        "\r\nDate: Tue, 5 Mar 2024 12:00:00 +0000\r\nMessage-ID: <" + subject +
        "@example.com>\r\n\r\n" + body + "\r\n";
    return static_cast<uint32_t>(std::stoul(put_tool("put", args, message)));
  }
  // The numbers printed one a line.
  static std::vector<uint32_t> numbers(const std::string& out) {
    std::vector<uint32_t> got;
    std::istringstream in(out);
    for (uint32_t n = 0; in >> n;) got.push_back(n);
    return got;
  }
  // STATUS items of a folder as imaplib reads them.
  std::map<std::string, uint64_t> status(const std::string& folder) {
    std::map<std::string, uint64_t> items;
    std::istringstream in(put_tool("status", {folder}));
    std::string name;
    for (uint64_t value = 0; in >> name >> value;) items[name] = value;
    return items;
  }

  // Opens a session and runs `check` on it in the same context (its wire
  // must not outlive the context).
  void open(std::vector<StoredLocation> stored,
            std::function<boost::asio::awaitable<void>(Imap&)> check) {
    open_with(settings(), std::move(stored), std::move(check));
  }
  // As open, with these settings; `light`: small reply limits.
  void open_with(Config config, std::vector<StoredLocation> stored,
                 std::function<boost::asio::awaitable<void>(Imap&)> check, bool light = false) {
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto imap = co_await Imap::session(std::move(stored), config,
                                             orvel_core::SecretText("secret"), light);
          EXPECT_TRUE(imap) << kind_of(imap.error());
          if (!imap) co_return;
          co_await check(**imap);
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_TRUE(done);
  }

  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

}  // namespace source_imap::imap_testing
