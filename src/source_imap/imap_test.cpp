#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

const std::string kInbox = folder_id("acct", "INBOX");

// An Imap over a connection that was never made: enough for everything that
// must not reach the server.
struct Fixture {
  asio::io_context io;

  std::unique_ptr<Imap> make(Config config = {}, wire::Capabilities caps = {},
                             std::vector<StoredLocation> stored = {}) {
    if (config.account.empty()) config.account = "acct";
    if (config.host.empty()) config.host = "imap.example.com";
    Folders folders;
    folders[kInbox] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
    folders[folder_id("acct", "Sent")] = Folder{"Sent", "Sent", false, os::CollectionRole::Sent};
    wire::Wire w(wire::Stream(wire::plain_transport(asio::ip::tcp::socket(io))),
                 wire::make_client(wire::Sizing::Normal, false), wire::data_limit(wire::Sizing::Normal));
    return Imap::assemble(Imap::Opened{std::move(config), orvel_core::SecretText("secret"), std::move(caps),
                                       std::move(folders), std::move(w), false, false},
                          stored);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
  }
};

TEST(Imap, LocateFindsTheFolderAndNumbersOfAPlainId) {
  Fixture f;
  auto imap = f.make();
  struct Case {
    std::string id;
    bool found;
    uint32_t uidvalidity = 0, uid = 0;
  };
  const std::vector<Case> cases = {
      {kInbox + ":7:42", true, 7, 42},
      {kInbox + ":+7:+42", true, 7, 42},
      {folder_id("acct", "Sent") + ":1:4294967295", true, 1, 4294967295u},
      {kInbox + ":-7:42", false},
      {kInbox + ":7x:42", false},
      {kInbox + ":7:", false},
      {kInbox + ":7:4294967296", false},
      {folder_id("acct", "Other") + ":7:42", false},
      {folder_id("ACCT", "INBOX") + ":7:42", false},
      {"acct:gm:123", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto located = imap->locate(c.id);
    ASSERT_EQ(located.has_value(), c.found);
    if (!located) {
      EXPECT_EQ(located.error(), os::SourceError(os::SourceError::Gone{}));
      continue;
    }
    const auto& [folder, uidvalidity, uid] = *located;
    EXPECT_EQ(folder, &imap->folders.at(std::string(split_entry_id(c.id)->folder)));
    EXPECT_EQ(uidvalidity, c.uidvalidity);
    EXPECT_EQ(uid, c.uid);
  }
}

TEST(Imap, GmailFormsAreKnownByCapabilityAndAccount) {
  Fixture f;
  EXPECT_FALSE(f.make({}, {"IMAP4REV1", "X-GM-EXT-2"})->gmail());
  EXPECT_TRUE(f.make({}, {"IMAP4REV1", "x-gm-ext-1"})->gmail());
  auto imap = f.make();
  EXPECT_EQ(imap->gmail_id("acct:gm:+123"), 123u);
  EXPECT_EQ(imap->gmail_id("acct:gm:"), std::nullopt);
  EXPECT_EQ(imap->gmail_id("other:gm:123"), std::nullopt);
  EXPECT_EQ(imap->gmail_id("acct:gm:18446744073709551616"), std::nullopt);
}

TEST(Imap, StoredLocationsFillTheLookupTables) {
  const std::string sent = folder_id("acct", "Sent");
  const std::vector<StoredLocation> stored = {
      {kInbox, kInbox + ":7:1", true, false, "acct:gm:+501"},
      {kInbox, kInbox + ":7:2", false, true, std::nullopt},
      {kInbox, kInbox + ":7:3", false, false, kInbox + ":7:3"},
      {sent, sent + ":9:1", true, true, "acct:gm:502"},
      {sent, sent + ":9:1", false, false, "acct:gm:503"},
      {kInbox, kInbox + ":7:4", false, false, "acct:gm:x"},
  };
  const Imap::Lookups got = Imap::lookups(stored);
  const Known known = {
      {kInbox,
       {{kInbox + ":7:1", {true, false}},
        {kInbox + ":7:2", {false, true}},
        {kInbox + ":7:3", {false, false}},
        {kInbox + ":7:4", {false, false}}}},
      {sent, {{sent + ":9:1", {false, false}}}},
  };
  const Located located = {{kInbox + ":7:1", "acct:gm:+501"},
                           {kInbox + ":7:3", kInbox + ":7:3"},
                           {kInbox + ":7:4", "acct:gm:x"},
                           {sent + ":9:1", "acct:gm:503"}};
  EXPECT_EQ(got.known, known);
  EXPECT_EQ(got.located, located);
  // A plain id's UID reads as a number too; the store's rows decide.
  EXPECT_EQ(got.gmail_ids, (std::set<uint64_t>{3, 501, 502, 503}));

  Fixture f;
  auto imap = f.make({}, {}, stored);
  EXPECT_EQ(imap->known, known);
  EXPECT_EQ(imap->located, located);
  auto state = imap->try_lock_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->gmail_ids, got.gmail_ids);
  EXPECT_FALSE((*state)->plan);
  EXPECT_FALSE((*state)->window);
  EXPECT_FALSE((*state)->stored_uids);
  EXPECT_TRUE((*state)->folder_counts.empty());
  EXPECT_EQ((*state)->fetch_total, 0u);

  auto empty = f.make();
  EXPECT_TRUE(empty->known.empty());
  EXPECT_TRUE(empty->located.empty());
  EXPECT_TRUE((*empty->try_lock_state())->gmail_ids.empty());
}

TEST(Imap, WritingNeedsTheSettingOrAFixtureOnThisMachine) {
  struct Case {
    std::string name;
    std::string host;
    bool writable_setting, fixture;
    bool writable, loopback_fixture;
  };
  const std::vector<Case> cases = {
      {"read-only", "imap.example.com", false, false, false, false},
      {"writable", "imap.example.com", true, false, true, false},
      {"fixture elsewhere", "imap.example.com", false, true, false, false},
      {"fixture on 127.0.0.1", "127.0.0.1", false, true, true, true},
      {"fixture on localhost", "LocalHost", false, true, true, true},
      {"loopback, no fixture", "127.0.0.1", false, false, false, false},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.host = c.host;
    config.writable = c.writable_setting;
    config.test_profile = c.fixture;
    auto imap = f.make(config);
    EXPECT_EQ(imap->writable, c.writable);
    EXPECT_EQ(imap->loopback_fixture, c.loopback_fixture);
    EXPECT_EQ(imap->host, c.host);
    EXPECT_EQ(imap->account, "acct");
    EXPECT_EQ(imap->secret.expose(), "secret");
  }
  EXPECT_EQ(f.make()->trusted_domain(), "example.com");
  Config ip;
  ip.host = "127.0.0.1";
  EXPECT_EQ(f.make(ip)->trusted_domain(), std::nullopt);
}

TEST(Imap, TheInterfaceDefaultsStay) {
  Fixture f;
  auto imap = f.make();
  os::Source& source = *imap;
  EXPECT_EQ(f.run(source.send_as()).error(), os::SourceError(os::SourceError::Unsupported{}));
  const auto mid = f.run(source.stored_mid(kInbox + ":7:42"));
  ASSERT_TRUE(mid);
  EXPECT_EQ(*mid, std::nullopt);
  EXPECT_EQ(f.run(source.next_hint("hint")).error(), os::SourceError(os::SourceError::Unsupported{}));
}

// Every operation the source binds, started through the interface.
std::vector<std::pair<std::string, std::function<asio::awaitable<bool>(os::Source&)>>> own_operations() {
  static os::PartBuffer sink;
  static const std::vector<std::string> ids = {"acct:gm:1"};
  static const std::vector<os::SentLook> looks;
  static const os::DraftCopy copy;
  static const std::string inbox_entry = kInbox + ":7:42";
  // Each gives whether it answered Unsupported (the built ones that need
  // nothing from the server here: whether they succeeded).
  const auto unsupported = [](auto work) -> asio::awaitable<bool> {
    auto r = co_await std::move(work);
    co_return !r && r.error() == os::SourceError(os::SourceError::Unsupported{});
  };
  const auto succeeded = [](auto work) -> asio::awaitable<bool> {
    auto r = co_await std::move(work);
    co_return r.has_value();
  };
  // Built ones refused before anything is sent: whether they answered Gone.
  const auto gone = [](auto work) -> asio::awaitable<bool> {
    auto r = co_await std::move(work);
    co_return !r && r.error() == os::SourceError(os::SourceError::Gone{});
  };
  // A pull of limit 0 is refused before the session is locked.
  const auto refused_limit = [](auto work) -> asio::awaitable<bool> {
    auto r = co_await std::move(work);
    co_return !r && r.error() == os::SourceError(os::SourceError::Limit{});
  };
  using Op = std::function<asio::awaitable<bool>(os::Source&)>;
  return {
      {"discover", [=](os::Source& s) { return succeeded(s.discover()); }},
      {"pull", [=](os::Source& s) { return refused_limit(s.pull(os::PullRequest{kInbox})); }},
      {"hydrate", [=](os::Source& s) { return gone(s.hydrate(os::PartRequest{}, sink)); }},
      // Built: refused before a command is sent (no such folder).
      {"find_mail", Op([](os::Source& s) -> asio::awaitable<bool> {
         auto r = co_await s.find_mail("<a@b>", "acct:nowhere");
         co_return !r && r.error() == os::SourceError(os::SourceError::Gone{});
       })},
      {"place_counts", [=](os::Source& s) { return succeeded(s.place_counts(ids)); }},
      // Built: a Gmail id on a server without Gmail's extensions names nothing.
      {"compose_headers", Op([](os::Source& s) -> asio::awaitable<bool> {
         auto r = co_await s.compose_headers(ids[0]);
         co_return !r && r.error() == os::SourceError(os::SourceError::Gone{});
       })},
      {"save_draft", [=](os::Source& s) { return unsupported(s.save_draft({}, std::nullopt, nullptr)); }},
      {"check_draft", [=](os::Source& s) { return succeeded(s.check_draft(copy, "", std::nullopt)); }},
      {"find_draft", [=](os::Source& s) { return unsupported(s.find_draft("<a@b>", std::nullopt)); }},
      {"draft_of", [=](os::Source& s) { return succeeded(s.draft_of(ids[0])); }},
      // Built: a Gmail id on a server without Gmail's extensions names nothing.
      {"reread", Op([](os::Source& s) -> asio::awaitable<bool> {
         auto r = co_await s.reread(ids[0]);
         co_return !r && r.error() == os::SourceError(os::SourceError::Gone{});
       })},
      {"one_click_check", Op([](os::Source& s) -> asio::awaitable<bool> {
         auto r = co_await s.one_click_check(ids[0]);
         co_return !r && r.error() == os::SourceError(os::SourceError::Gone{});
       })},
      // Built: a copy that names nothing is passed over, and nothing else is asked.
      {"sent_elsewhere", [=](os::Source& s) { return succeeded(s.sent_elsewhere(ids, {}, looks, kInbox)); }},
      {"delete_draft", [=](os::Source& s) { return unsupported(s.delete_draft(ids[0])); }},
      {"fetch_part", [=](os::Source& s) { return gone(s.fetch_part(os::PartRequest{}, sink)); }},
      {"raw_message", [=](os::Source& s) { return gone(s.raw_message(ids[0], 100)); }},
      {"write_folders", [=](os::Source& s) { return unsupported(s.write_folders()); }},
      {"move_witness", [=](os::Source& s) { return gone(s.move_witness(ids[0], kInbox)); }},
      {"move_witnesses", [=](os::Source& s) { return succeeded(s.move_witnesses({}, kInbox)); }},
      {"locate_move", [=](os::Source& s) { return succeeded(s.locate_move(inbox_entry, kInbox, "7:100:")); }},
      {"apply", [=](os::Source& s) { return unsupported(s.apply(os::BoundOperation{})); }},
      // Built: no target asks for no command.
      {"probe", [=](os::Source& s) { return succeeded(s.probe(os::ProbeRequest{})); }},
      {"search", [=](os::Source& s) { return unsupported(s.search(os::RemoteQuery{})); }},
      {"close", Op([](os::Source& s) -> asio::awaitable<bool> { co_return (co_await s.close()).has_value(); })},
  };
}

TEST(Imap, AnOperationDroppedUnawaitedLeavesTheSessionFree) {
  Fixture f;
  auto imap = f.make();
  for (auto& [name, op] : own_operations()) {
    SCOPED_TRACE(name);
    { auto dropped = op(*imap); }
    f.io.restart();
    f.io.run();
    EXPECT_TRUE(imap->try_lock_state().has_value());
  }
}

TEST(Imap, OperationsNotBuiltYetAnswerUnsupported) {
  Fixture f;
  auto imap = f.make();
  for (auto& [name, op] : own_operations()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(f.run(op(*imap)));
    EXPECT_TRUE(imap->try_lock_state().has_value());
  }
}

TEST(Imap, TheStateLockServesOneHolderAtATimeInOrder) {
  Fixture f;
  auto imap = f.make();
  std::vector<int> order;
  auto first = imap->try_lock_state();
  ASSERT_TRUE(first);
  EXPECT_FALSE(imap->try_lock_state());
  for (int i = 1; i <= 3; ++i) {
    asio::co_spawn(
        f.io,
        [&, i]() -> asio::awaitable<void> {
          auto held = co_await imap->lock_state();
          order.push_back(i);
          (*held).fetch_total += 1;
        },
        asio::detached);
  }
  // A waiter keeps the context busy, so only what is ready is run.
  f.io.poll();
  EXPECT_TRUE(order.empty());
  first.reset();
  while (order.size() < 3) {
    f.io.restart();
    if (f.io.poll() == 0) break;
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ((*imap->try_lock_state())->fetch_total, 3u);
}

}  // namespace
}  // namespace source_imap
