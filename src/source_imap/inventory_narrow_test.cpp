// The inventory after answers that could not be read: the connection is
// replaced (a scripted server over verified TLS) and the window narrowed;
// a position that never adds up ends the chunk instead of being read again
// for ever.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/inventory.hpp"
#include "source_imap/wire/open_testing.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using wire::testing::ScriptedServer;

const std::string kNarrowBox = folder_id("acct", "INBOX");

std::string narrow_line(SSL* ssl) {
  std::string line;
  char c = 0;
  while (SSL_read(ssl, &c, 1) == 1) {
    line.push_back(c);
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
  }
  return line;
}

void narrow_send(SSL* ssl, std::string_view bytes) {
  if (!bytes.empty()) SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
}

std::string search_of(uint32_t first, uint32_t last) {
  std::string out = "* SEARCH";
  for (uint32_t uid = first; uid <= last; ++uid) out += " " + std::to_string(uid);
  return out + "\r\nG OK done\r\n";
}

class NarrowedInventory : public ::testing::Test {
 protected:
  // The session's first connection answers its first command with more
  // SEARCH lines than it may hold; the replacement answers each line after
  // the sign-in with `answer(line)`, which sees it in `seen`.
  SourceResult<Plan> run(uint32_t exists, std::vector<StoredLocation> stored,
                         std::function<std::string(const std::string&)> answer) {
    ScriptedServer next([&](int fd) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx, authority_.server_pem().c_str());
      SSL_CTX_use_PrivateKey_file(ctx, authority_.server_key().c_str(), SSL_FILETYPE_PEM);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        narrow_send(ssl, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
        if (narrow_line(ssl) == "G LOGIN alice secret\r\n") {
          narrow_send(ssl, "G OK [CAPABILITY IMAP4rev1] in\r\n");
          for (std::string line = narrow_line(ssl); !line.empty(); line = narrow_line(ssl)) {
            seen.push_back(line);
            narrow_send(ssl, line.starts_with("G EXAMINE")
                                 ? "* " + std::to_string(exists) + " EXISTS\r\n* OK [UIDVALIDITY 7] v\r\nG OK done\r\n"
                                 : answer(line));
          }
        }
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    });
    ScriptedServer old([&](int fd) {
      first = wire::testing::read_line(fd);
      wire::testing::send_all(fd, "* SEARCH 1\r\n* SEARCH 2\r\nG OK done\r\n");
      wire::testing::read_to_end(fd);
    });
    Config config;
    config.account = "acct";
    config.host = "localhost";
    config.user = "alice";
    config.port = next.port();
    Folders folders;
    folders[kNarrowBox] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
    std::optional<SourceResult<Plan>> out;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ip::tcp::socket socket(io);
          co_await socket.async_connect({asio::ip::address_v4::loopback(), old.port()}, asio::use_awaitable);
          wire::Wire w(wire::Stream(wire::plain_transport(std::move(socket))),
                       wire::make_client(wire::Sizing::Normal, false), 1);
          auto imap = Imap::assemble(
              Imap::Opened{config, orvel_core::SecretText("secret"), {"IMAP4REV1"}, folders, std::move(w), false,
                           false},
              stored);
          auto state = co_await imap->lock_state();
          out.emplace(co_await inventory_plan(*imap, *state, kNarrowBox, 7, exists));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    next.finish();
    old.finish();
    return std::move(*out);
  }

  std::string first;               // the first connection's command
  std::vector<std::string> seen;   // the replacement's, after the sign-in
  orvel_testing::TestAuthority authority_;
};

TEST_F(NarrowedInventory, ASearchTooLargeNarrowsTheWindowAndGrowsItBack) {
  const auto plan = run(600, {}, [](const std::string& line) {
    if (line == "G UID SEARCH 1:256 ALL\r\n") return search_of(1, 256);
    if (line == "G UID SEARCH 257:512 ALL\r\n") return search_of(257, 512);
    if (line == "G UID SEARCH 513:600 ALL\r\n") return search_of(513, 600);
    return std::string("G OK done\r\n");
  });
  ASSERT_TRUE(plan) << wire::testing::failure_name(plan.error());
  EXPECT_EQ(first, "G UID SEARCH 1:512 ALL\r\n");
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"G EXAMINE INBOX\r\n", "G UID SEARCH 1:256 ALL\r\n",
                                      "G UID SEARCH 257:512 ALL\r\n", "G UID SEARCH 513:600 ALL\r\n"}));
  EXPECT_FALSE(plan->problem);
  EXPECT_EQ(plan->fetch.size(), 600u);
  EXPECT_EQ(plan->top, 600u);
}

TEST_F(NarrowedInventory, APositionThatNeverAddsUpEndsTheChunk) {
  // Every position read answers no message at all.
  const auto plan = run(1, {{kNarrowBox, entry_id(kNarrowBox, 7, 5), false, false, std::nullopt}},
                        [](const std::string&) { return std::string("G OK done\r\n"); });
  ASSERT_TRUE(plan) << wire::testing::failure_name(plan.error());
  EXPECT_EQ(first, "G UID SEARCH ALL\r\n");
  const auto reads = std::count(seen.begin(), seen.end(), std::string("G FETCH 1:1 (UID FLAGS)\r\n"));
  EXPECT_EQ(reads, kInventoryCommands - 1);
  EXPECT_TRUE(plan->problem);
  EXPECT_TRUE(plan->prepared.empty());  // nothing removed on a count that does not add up
  EXPECT_TRUE(plan->fetch.empty());
}

}  // namespace
}  // namespace source_imap
