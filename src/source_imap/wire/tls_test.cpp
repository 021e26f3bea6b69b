// The wire over TLS: a loopback server with a certificate of the tests' own
// authority, which the client trusts through SSL_CERT_FILE and verifies
// with the host name as written.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <string>

#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/tls_testing.hpp"
#include "source_imap/wire/transport.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire {
namespace {

namespace asio = boost::asio;
using Outcome = Wire::Outcome;

std::string tag_of(const orvel_source::SourceError& e) {
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
}

class TlsWire : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = (orvel_testing::source_root() / "tests/servers/ca.sh").string();
    ASSERT_EQ(std::system(("bash " + script + " " + dir_.path().string() + " >/dev/null").c_str()), 0);
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }

  // Serves TLS on the accepted socket and then plays `after` on the session.
  std::function<void(int)> serve(std::function<void(SSL*, int)> after) {
    const std::string cert = (dir_ / "server.pem").string();
    const std::string key = (dir_ / "server.key").string();
    return [cert, key, after](int fd) { testing::accept_tls(fd, cert, key, [&](SSL* ssl) { after(ssl, fd); }); };
  }

  Outcome run(std::function<void(SSL*, int)> after) {
    testing::ScriptedServer server(serve(std::move(after)));
    asio::io_context io;
    std::optional<Outcome> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ssl::context ctx(asio::ssl::context::tls_client);
          ctx.set_default_verify_paths();
          ctx.set_verify_mode(asio::ssl::verify_peer);
          asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
          SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
          tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
          co_await tls.next_layer().async_connect({asio::ip::address_v4::loopback(), server.port()},
                                                  asio::use_awaitable);
          co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
          Wire wire(Stream(tls_transport(std::move(tls))), make_client(Sizing::Normal, false),
                    data_limit(Sizing::Normal));
          out.emplace(co_await wire.query("LIST \"\" *"));
        },
        asio::detached);
    io.run();
    return std::move(*out);
  }

  orvel_testing::TempDir dir_{"imap-tls"};
};

TEST_F(TlsWire, RunsACommand) {
  Outcome o = run([](SSL* ssl, int) {
    EXPECT_EQ(testing::ssl_line(ssl), "G LIST \"\" *\r\n");
    const std::string answer = "* LIST () \"/\" INBOX\r\nG OK done\r\n";
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    char c = 0;
    SSL_read(ssl, &c, 1);  // until the client goes
  });
  ASSERT_TRUE(o) << tag_of(o.error());
  ASSERT_EQ(o->data.size(), 1u);
  EXPECT_EQ(o->data[0].kind, Data::Kind::List);
}

TEST_F(TlsWire, BrokenRecordIsATlsFailure) {
  Outcome o = run([](SSL* ssl, int fd) {
    testing::ssl_line(ssl);
    // Bytes outside any TLS record: the client's TLS layer refuses them.
    testing::send_all(fd, "* OK not encrypted\r\n");
    testing::read_to_end(fd);
  });
  ASSERT_FALSE(o);
  EXPECT_EQ(tag_of(o.error()), "Tls");
}

TEST_F(TlsWire, ClosedWithoutGoodbyeIsOffline) {
  Outcome o = run([](SSL* ssl, int) { testing::ssl_line(ssl); });
  ASSERT_FALSE(o);
  EXPECT_EQ(tag_of(o.error()), "Offline");
}

}  // namespace
}  // namespace source_imap::wire
