// Opening sessions against a scripted server over verified TLS: what a real
// server never says (answers under a wrong tag, refused LIST or ENABLE).

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/tls_testing.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
using orvel_source::SourceError;
using wire::testing::ssl_line;
using wire::testing::ssl_send;

struct Turn {
  std::string expect;  // a line from the client
  std::string answer;
};

std::string failure(const SourceError& e) {
  if (const auto* p = std::get_if<SourceError::Provider>(&e.v)) {
    return "Provider:" + p->value.reason.str() + " at " + p->value.domain.str();
  }
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
}

const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n";
const Turn kLogin = {"G LOGIN alice secret\r\n", "G OK [CAPABILITY IMAP4rev1 ENABLE CONDSTORE QRESYNC] in\r\n"};
const std::string kList = "G LIST \"\" *\r\n";

class ScriptedSession : public ::testing::Test {
 protected:
  // Plays the greeting and `turns` over TLS with the authority's
  // certificate, opens a session against it and names the outcome: the
  // failure, or what the record holds.
  std::string open(const std::vector<Turn>& turns) {
    wire::testing::ScriptedServer server([&](int fd) {
      wire::testing::accept_tls(fd, authority_.server_pem(), authority_.server_key(), [&](SSL* ssl) {
        ssl_send(ssl, kGreeting);
        for (const Turn& t : turns) {
          const std::string line = ssl_line(ssl);
          EXPECT_EQ(line, t.expect);
          if (line != t.expect) break;
          ssl_send(ssl, t.answer);
        }
        while (!ssl_line(ssl).empty()) {
        }
      });
    });
    Config config;
    config.account = "acct";
    config.host = "localhost";
    config.user = "alice";
    config.port = server.port();
    std::string outcome;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto opened = co_await Imap::session({}, config, orvel_core::SecretText("secret"), false);
          if (!opened) {
            outcome = failure(opened.error());
            co_return;
          }
          const Imap& imap = **opened;
          outcome = "open, " + std::to_string(imap.folders.size()) + " folders" + (imap.qresync ? ", QRESYNC" : "");
          if (imap.folders.count(folder_id("acct", "Sent")) == 1 &&
              imap.folders.at(folder_id("acct", "Sent")).role == orvel_source::CollectionRole::Sent) {
            outcome += ", Sent";
          }
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    server.finish();
    return outcome;
  }

  orvel_testing::TestAuthority authority_;
};

TEST_F(ScriptedSession, FailuresOfListAndEnableEndTheOpen) {
  ASSERT_TRUE(authority_.ok());
  struct Case {
    std::string name;
    std::vector<Turn> turns;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"LIST answered under another tag", {kLogin, {kList, "X OK done\r\n"}},
       "Provider:invalidResponse at client at IMAP LIST: mailbox"},
      {"LIST refused", {kLogin, {kList, "G NO not now\r\n"}}, "Refused"},
      {"ENABLE refused",
       {kLogin, {kList, "* LIST () \"/\" INBOX\r\nG OK done\r\n"}, {"G ENABLE CONDSTORE QRESYNC\r\n", "G BAD no\r\n"}},
       "Refused"},
      {"opened",
       {kLogin,
        {kList, "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Sent) \"/\" Sent\r\nG OK done\r\n"},
        {"G ENABLE CONDSTORE QRESYNC\r\n", "* ENABLED CONDSTORE qresync\r\nG OK done\r\n"}},
       "open, 2 folders, QRESYNC, Sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open(c.turns), c.outcome);
  }
}

}  // namespace
}  // namespace source_imap
