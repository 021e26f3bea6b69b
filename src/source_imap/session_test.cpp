#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/imap.hpp"
#include "source_imap/wire/testing.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
using wire::testing::read_line;
using wire::testing::read_to_end;
using wire::testing::ScriptedServer;
using wire::testing::send_all;

TEST(Session, CondstoreAndQresyncAreSwitchedOnAsOffered) {
  struct Case {
    std::string name;
    wire::Capabilities caps;
    std::string answer;  // to the first command, tag G
    std::string sent;    // the command seen; empty: nothing sent
    bool ok;
    bool qresync;
  };
  const std::vector<Case> cases = {
      {"both", {"IMAP4REV1", "ENABLE", "CONDSTORE", "QRESYNC"}, "* ENABLED CONDSTORE QRESYNC\r\nG OK done\r\n",
       "G ENABLE CONDSTORE QRESYNC\r\n", true, true},
      {"QRESYNC confirmed in lower case", {"ENABLE", "QRESYNC"}, "* ENABLED condstore qresync\r\nG OK done\r\n",
       "G ENABLE CONDSTORE QRESYNC\r\n", true, true},
      {"QRESYNC not confirmed", {"ENABLE", "QRESYNC"}, "* ENABLED CONDSTORE\r\nG OK done\r\n",
       "G ENABLE CONDSTORE QRESYNC\r\n", true, false},
      {"CONDSTORE only", {"ENABLE", "CONDSTORE"}, "* ENABLED CONDSTORE\r\nG OK done\r\n", "G ENABLE CONDSTORE\r\n",
       true, false},
      {"QRESYNC without ENABLE", {"QRESYNC", "CONDSTORE"}, "", "", true, false},
      {"ENABLE alone", {"ENABLE"}, "", "", true, false},
      {"names compared exactly", {"enable", "qresync"}, "", "", true, false},
      {"refused", {"ENABLE", "CONDSTORE"}, "G NO not now\r\n", "G ENABLE CONDSTORE\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    ScriptedServer server([&](int fd) {
      seen = read_line(fd);
      if (!seen.empty()) send_all(fd, c.answer);
      read_to_end(fd);
    });
    const auto got = wire::testing::with_wire<SourceResult<bool>>(
        server.port(), wire::Sizing::Normal, [&](wire::Wire& w) { return enable_condstore(w, c.caps); });
    server.finish();
    EXPECT_EQ(seen, c.sent);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, c.qresync);
    }
  }
}

}  // namespace
}  // namespace source_imap
