// The flag pass and the inventory on what Dovecot never says: FETCH answers
// that leave messages out, windows that do not add up.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/flags_pass.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/inventory.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using wire::testing::read_line;
using wire::testing::read_to_end;
using wire::testing::ScriptedServer;
using wire::testing::send_all;

const std::string kBox = folder_id("acct", "INBOX");
const std::string kDone = "G OK done\r\n";

std::string at(uint32_t uid) { return entry_id(kBox, 7, uid); }

// Answers each command line with the next reply, keeping the lines.
struct Script {
  std::vector<std::string> replies;
  std::vector<std::string> seen;
  ScriptedServer server{[this](int fd) {
    for (const std::string& reply : replies) {
      const std::string line = read_line(fd);
      if (line.empty()) return;
      seen.push_back(line);
      send_all(fd, reply);
    }
    const std::string rest = read_to_end(fd);
    if (!rest.empty()) seen.push_back(rest);
  }};
};

// Runs `act` on a session over the script's connection, with `stored`
// held under UIDVALIDITY 7.
void run(Script& script, const std::vector<StoredLocation>& stored,
         std::function<asio::awaitable<void>(Imap&, State&)> act) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), script.server.port()});
  Config config;
  config.account = "acct";
  config.host = "imap.example.com";
  Folders folders;
  folders[kBox] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
  wire::Wire w(wire::Stream(wire::plain_transport(std::move(socket))), wire::make_client(wire::Sizing::Normal, false),
               wire::data_limit(wire::Sizing::Normal));
  auto imap = Imap::assemble(
      Imap::Opened{config, orvel_core::SecretText("secret"), {}, folders, std::move(w), false, false}, stored);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto state = co_await imap->lock_state();
        co_await act(*imap, *state);
        done = true;
      },
      asio::detached);
  io.run();
  imap.reset();  // closes the connection, which ends the script
  script.server.finish();
  EXPECT_TRUE(done);
}

std::vector<StoredLocation> stored(std::vector<uint32_t> uids) {
  std::vector<StoredLocation> out;
  for (const uint32_t uid : uids) out.push_back({kBox, at(uid), false, false, std::nullopt});
  return out;
}

TEST(FlagPass, UidsTheFetchLeftOutAreSearched) {
  Script script;
  script.replies = {"* 1 FETCH (UID 10 FLAGS (\\Seen))\r\n"
                    "* 2 FETCH (UID 99 FLAGS ())\r\n" +  // not asked for
                        kDone,
                    "* SEARCH 11\r\n" + kDone, "* SEARCH 11\r\n" + kDone, "* SEARCH 11\r\n" + kDone};
  run(script, stored({10, 11, 12}), [&](Imap& imap, State& state) -> asio::awaitable<void> {
    const auto page = co_await flag_page(imap, state, kBox, 7, Cursor{7, 12, 0, 40, 0});
    EXPECT_TRUE(page);
    if (!page || !*page) co_return;
    // 10 is as stored; 12 is gone and left to the inventory.
    EXPECT_EQ((*page)->changes, (std::vector<os::Change>{os::Change::Flags{at(11), true, true}}));
    EXPECT_EQ((*page)->next, flag_text(7, 12, 0, 40, kFlagsDone));
  });
  EXPECT_EQ(script.seen, (std::vector<std::string>{
                             "G UID FETCH 10,11,12 (UID FLAGS)\r\n", "G UID SEARCH UID 11,12\r\n",
                             "G UID SEARCH UID 11,12 UNSEEN\r\n", "G UID SEARCH UID 11,12 FLAGGED\r\n"}));
}

TEST(Inventory, AWindowShortOfItsPositionsRemovesNothing) {
  // 513 messages: positions 1 to 512 answer 511 UIDs, position 513 one.
  std::string first = "* SEARCH";
  std::vector<uint32_t> listed;
  for (uint32_t uid = 1; uid <= 511; ++uid) {
    first += " " + std::to_string(uid);
    listed.push_back(uid);
  }
  Script script;
  script.replies = {first + "\r\n" + kDone, "* SEARCH 900\r\n" + kDone, kDone};
  run(script, stored({5, 2000}), [&](Imap& imap, State& state) -> asio::awaitable<void> {
    const auto plan = co_await inventory_plan(imap, state, kBox, 7, 513);
    EXPECT_TRUE(plan);
    if (!plan) co_return;
    EXPECT_TRUE(plan->problem);
    if (plan->problem) {
      EXPECT_EQ(plan->problem->at(), "IMAP SEARCH inventory: UID");
    }
    // 2000 is not listed but is not removed; 5 is known.
    EXPECT_TRUE(plan->prepared.empty());
    EXPECT_EQ(plan->top, 900u);
    std::vector<uint32_t> want = listed;
    want.push_back(900);
    std::erase(want, 5u);
    std::sort(want.rbegin(), want.rend());  // no dates: higher UIDs first
    EXPECT_EQ(std::vector<uint32_t>(plan->fetch.begin(), plan->fetch.end()), want);
  });
  ASSERT_EQ(script.seen.size(), 3u);
  EXPECT_EQ(script.seen[0], "G UID SEARCH 1:512 ALL\r\n");
  EXPECT_EQ(script.seen[1], "G UID SEARCH 513:513 ALL\r\n");
  EXPECT_TRUE(script.seen[2].starts_with("G UID FETCH 1,2,3,4,6,")) << script.seen[2];
  EXPECT_TRUE(script.seen[2].ends_with(",510,511,900 (UID INTERNALDATE)\r\n"));
}

}  // namespace
}  // namespace source_imap
