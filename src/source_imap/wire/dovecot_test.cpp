// The command exchange against a real Dovecot on loopback: sign-in, a
// mailbox examined, an inventory searched and fetched, a refused sign-in and
// LOGOUT, over implicit TLS verified against the tests' own authority. The
// mail is put there through imaplib, not through the code under test.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/secret.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/wire/transport.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire {
namespace {

namespace asio = boost::asio;

std::string error_tag(const orvel_source::SourceError& e) {
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
}

std::string message(int n) {
  return "From: Sender <sender@example.com>\r\nTo: alice@example.org\r\nSubject: Note " + std::to_string(n) +
         "\r\nMessage-ID: <" + std::to_string(n) + "@example.com>\r\n\r\nBody " + std::to_string(n) + "\r\n";
}

class DovecotWire : public ::testing::Test {
 protected:
  // Runs `body` on a wire opened to the server's implicit-TLS port, the
  // greeting read, the host name checked as written.
  void with_wire(std::function<asio::awaitable<void>(Wire&)> body) {
    asio::io_context io;
    bool ran = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ssl::context ctx(asio::ssl::context::tls_client);
          ctx.set_default_verify_paths();
          ctx.set_verify_mode(asio::ssl::verify_peer);
          asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
          SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
          tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
          co_await tls.next_layer().async_connect(
              {asio::ip::make_address(dovecot_.host()), dovecot_.imaps_port()}, asio::use_awaitable);
          co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
          // The server says nothing after its greeting until it is asked.
          asio::streambuf greeting;
          const std::size_t n = co_await asio::async_read_until(tls, greeting, "\r\n", asio::use_awaitable);
          EXPECT_EQ(std::string(asio::buffers_begin(greeting.data()), asio::buffers_begin(greeting.data()) + 4),
                    "* OK");
          EXPECT_EQ(n, greeting.size());
          Wire wire(Stream(tls_transport(std::move(tls))), make_client(Sizing::Normal, false),
                    data_limit(Sizing::Normal));
          co_await body(wire);
          ran = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_TRUE(ran);
  }

  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(DovecotWire, SignsInExaminesSearchesAndFetches) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  std::vector<uint32_t> put;
  for (int n = 1; n <= 3; ++n) {
    auto uid = dovecot_.put("alice", "INBOX", message(n), n == 2 ? std::vector<std::string>{"\\Seen"}
                                                                 : std::vector<std::string>{});
    ASSERT_TRUE(uid);
    put.push_back(*uid);
  }
  with_wire([&](Wire& wire) -> asio::awaitable<void> {
    auto login = CommandBody::login("alice", orvel_core::SecretText("secret"));
    EXPECT_TRUE(login);
    auto in = co_await wire.command(std::move(*login));
    EXPECT_TRUE(in) << error_tag(in.error());

    auto examine = co_await wire.command(*CommandBody::examine("INBOX"));
    EXPECT_TRUE(examine) << error_tag(examine.error());
    if (examine) {
      bool exists = false;
      for (const Data& d : examine->data)
        if (d.kind == Data::Kind::Exists) exists = d.number == 3;
      EXPECT_TRUE(exists);
      bool validity = false;
      for (const Code& c : examine->codes) validity = validity || (c.name == "UIDVALIDITY" && c.number());
      EXPECT_TRUE(validity);
    }

    auto search = co_await wire.query("UID SEARCH ALL");
    EXPECT_TRUE(search) << error_tag(search.error());
    if (search) {
      auto uids = std::move(*search).uids();
      EXPECT_TRUE(uids);
      if (uids) {
        EXPECT_EQ(*uids, put);
      }
    }

    auto fetch = co_await wire.query("UID FETCH 1:* (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])");
    EXPECT_TRUE(fetch) << error_tag(fetch.error());
    if (fetch) {
      EXPECT_EQ(fetch->data.size(), 3u);
      for (const Data& d : fetch->data) {
        EXPECT_EQ(d.kind, Data::Kind::Fetch);
        std::vector<std::string> names;
        for (const FetchItem& item : d.items) names.push_back(item.name);
        EXPECT_NE(std::find(names.begin(), names.end(), "BODYSTRUCTURE"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "BODY[HEADER]"), names.end());
      }
    }
    co_await wire.logout();
  });
}

TEST_F(DovecotWire, AWrongPasswordIsRefused) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  with_wire([&](Wire& wire) -> asio::awaitable<void> {
    auto in = co_await wire.command(*CommandBody::login("alice", orvel_core::SecretText("wrong")));
    EXPECT_FALSE(in);
    if (!in) {
      EXPECT_EQ(error_tag(in.error()), "Refused");
    }
    co_await wire.logout();
  });
}

}  // namespace
}  // namespace source_imap::wire
