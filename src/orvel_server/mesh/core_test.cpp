#include "orvel_server/mesh/core.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/mesh/files_testing.hpp"
#include "orvel_server/mesh/peer_testing.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::mesh {
namespace {

namespace fs = std::filesystem;
using testing::admit;
using testing::Computer;
using testing::text_of;
namespace list = orvel_mesh::list;
using Endpoint = Core::Endpoint;
using orvel_core::Err;

Stored stored(const fs::path& dir) {
  auto s = orvel_core::json::from_text<Stored>(text_of(dir / "mesh.json"));
  EXPECT_TRUE(s);
  return s ? *s : Stored{};
}

// Whether the counter moved since the receiver last looked.
bool moved(const orvel_core::task::WatchReceiver<std::uint64_t>& rx) {
  auto r = rx.has_changed();
  return !r || *r;
}

Endpoint at(std::string_view address, std::uint16_t port) {
  return {boost::asio::ip::make_address(std::string(address)), port};
}

TEST(MeshCore, AnnouncedAddresses) {
  struct Case {
    const char* text;
    bool lan;
    std::optional<orvel_api::mesh::Via> via;
  };
  using V = orvel_api::mesh::Via;
  const Case cases[] = {
      {"wss://100.64.0.1:49741", false, V::Tailnet},
      {"wss://10.0.0.5:49741", false, std::nullopt},
      {"wss://10.0.0.5:49741", true, V::Lan},
      {"wss://10.0.0.5:1023", true, std::nullopt},
      {"wss://172.32.0.1:49741", true, std::nullopt},
      {"wss://mesh.example.net", false, V::Tunnel},
      {"wss://Mesh.example.net", false, std::nullopt},
      {"wss://localhost", false, std::nullopt},
      {"wss://100.64.0.1", false, std::nullopt},
      {"https://100.64.0.1:49741", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = Core::address(c.text, c.lan);
    EXPECT_EQ(a ? std::optional(a->via) : std::nullopt, c.via) << c.text;
    if (a) {
      EXPECT_EQ(a->trust, a->via == V::Tunnel ? orvel_api::mesh::Trust::Web : orvel_api::mesh::Trust::Key) << c.text;
    }
  }
}

TEST(MeshCore, BoundAddresses) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk");
  auto changes = a.core->bound_changes();
  a.core->set_bound({at("192.168.1.5", 49741), at("100.70.1.2", 49741), at("::1", 49741)});
  EXPECT_TRUE(moved(changes));
  EXPECT_EQ(a.core->listening(),
            (std::vector<std::string>{"192.168.1.5:49741", "100.70.1.2:49741", "[::1]:49741"}));
  EXPECT_EQ(a.core->own_addresses(), (std::vector<std::string>{"wss://100.70.1.2:49741", "wss://192.168.1.5:49741",
                                                               "wss://[::1]:49741"}));
  EXPECT_TRUE(a.core->listens_at("192.168.1.5", 49741));
  EXPECT_FALSE(a.core->listens_at("192.168.1.5", std::nullopt));
  EXPECT_FALSE(a.core->listens_at("desk.local", 49741));
  a.core->set_bound({at("192.168.1.5", 443)});
  EXPECT_TRUE(a.core->listens_at("192.168.1.5", std::nullopt));
  // This computer's facts now name where it listens.
  auto facts = a.core->with([](const Own& own) { return own.self()->facts; });
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->addresses, (std::vector<std::string>{"wss://192.168.1.5:443"}));
  EXPECT_EQ(facts->version, "2.0.0");
  EXPECT_EQ(facts->protocol, 1u);
}

TEST(MeshCore, HowLongThisComputerVouchesForItsDevices) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk"), b(io.get_executor(), "laptop");
  const std::int64_t day = 86'400'000;
  auto alone = a.core->vouches_until();
  ASSERT_TRUE(alone);
  EXPECT_NEAR(static_cast<double>(*alone), static_cast<double>((now_ms() + day) / 1000), 2.0);
  admit(a, b);
  EXPECT_EQ(a.core->vouches_until(), std::nullopt);  // never compared with the peer
  auto at_compared = [&](std::int64_t ms) {
    (void)a.core->change([&](Own& own) -> orvel_core::Result<Change<bool>, int> {
      own.compared_ms = ms;
      return Change<bool>{true, {}};
    });
    return a.core->vouches_until();
  };
  EXPECT_EQ(at_compared(now_ms() + 6 * 60'000), std::nullopt);
  EXPECT_EQ(at_compared(now_ms() - 25 * 3'600'000LL), std::nullopt);
  const std::int64_t hour_ago = now_ms() - 3'600'000;
  EXPECT_EQ(at_compared(hour_ago), (hour_ago + day) / 1000);
}

TEST(MeshCore, ComparingWritesOnlyWhenTheStoredTimeIsFarOff) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk");
  EXPECT_EQ(stored(a.dir.path()).compared_ms, std::nullopt);
  a.core->compared();
  const auto first = stored(a.dir.path()).compared_ms;
  ASSERT_TRUE(first);
  a.core->compared();
  EXPECT_EQ(stored(a.dir.path()).compared_ms, first);
}

TEST(MeshCore, AChangeThatFailsSavesAndAnnouncesNothing) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk");
  const std::string before = text_of(a.dir / "mesh.json");
  auto changes = a.core->changes();
  auto got = a.core->change([](Own& own) -> orvel_core::Result<Change<bool>, int> {
    own.name = "changed in memory";
    return Err(7);
  });
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), 7);
  EXPECT_EQ(text_of(a.dir / "mesh.json"), before);
  EXPECT_FALSE(moved(changes));
}

TEST(MeshCore, ReadyKeepsAHealthyMeshAndRefoundsARemovedOne) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk");
  const std::string before = text_of(a.dir / "mesh.json");
  auto changes = a.core->changes();
  EXPECT_EQ(a.core->ready(), std::nullopt);
  EXPECT_EQ(text_of(a.dir / "mesh.json"), before);
  EXPECT_FALSE(moved(changes));

  (void)a.core->rename("Study");
  ASSERT_TRUE(a.core->set_reach(false, true));
  const std::string old_id = a.id();
  const auto old_counter = *a.core->with([](const Own& own) { return own.list.version; });
  a.core->told_removed();
  EXPECT_EQ(a.core->lone(), true);
  EXPECT_EQ(a.core->list_bytes(), std::nullopt);
  EXPECT_EQ(a.core->ready(), std::nullopt);
  EXPECT_NE(a.id(), old_id);
  EXPECT_EQ(a.core->name(), "Study");
  EXPECT_EQ(a.core->reach(), (orvel_api::mesh::Reach{.tailnet = false, .lan = true}));
  EXPECT_EQ(*a.core->with([](const Own& own) { return own.list.version; }), old_counter + 1);
  EXPECT_TRUE(a.core->list_bytes());
}

// A mesh whose files could not be read opens off; the engine may still ask,
// and once the files read again `ready` takes the mesh up as it was and
// announces it. Files that stay unreadable give way to a new mesh.
TEST(MeshCore, ReadyReopensAMeshWhoseFilesWereUnreadable) {
  boost::asio::io_context io;
  const reach::Computer desk{.name = "desk", .machine = "0123456789abcdef0123456789abcdef"};
  for (const bool mended : {true, false}) {
    SCOPED_TRACE(mended ? "the files read again" : "the files stay unreadable");
    Computer a(io.get_executor(), "desk");
    const std::string id = a.id();
    ASSERT_FALSE(id.empty());
    const std::string good = text_of(a.dir / "mesh.json");
    testing::put(a.dir / "mesh.json", "{not json");
    auto core = Core::make(io.get_executor(), a.dir.path(), "2.0.0", desk, false, false);
    EXPECT_EQ(core->off(), OffReason::Unreadable);
    EXPECT_TRUE(core->engine_may_ask());
    EXPECT_EQ(core->id(), std::nullopt);
    if (mended) testing::put(a.dir / "mesh.json", good);
    auto changes = core->changes();
    EXPECT_EQ(core->ready(), std::nullopt);
    EXPECT_EQ(core->off(), std::nullopt);
    EXPECT_TRUE(moved(changes));
    if (mended) {
      EXPECT_EQ(core->id(), id);
      EXPECT_EQ(text_of(a.dir / "mesh.json"), good);
    } else {
      ASSERT_TRUE(core->id());
      EXPECT_NE(*core->id(), id);
      EXPECT_EQ(stored(a.dir.path()).version, 1u);
    }
    EXPECT_EQ(core->lone(), true);
  }
}

// A key sealed for another machine keeps the mesh off until `ready`, which
// founds a new mesh under a new identity and replaces both files.
TEST(MeshCore, ReadyFoundsANewMeshOverAKeyOfAnotherMachine) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk");
  const std::string id = a.id();
  const std::string key = text_of(a.dir / "mesh-key");
  const reach::Computer other{.name = "desk", .machine = "fedcba9876543210fedcba9876543210"};
  auto core = Core::make(io.get_executor(), a.dir.path(), "2.0.0", other, false, false);
  EXPECT_EQ(core->off(), OffReason::OtherComputer);
  EXPECT_TRUE(core->engine_may_ask());
  auto changes = core->changes();
  EXPECT_EQ(core->ready(), std::nullopt);
  ASSERT_TRUE(core->id());
  EXPECT_NE(*core->id(), id);
  EXPECT_TRUE(moved(changes));
  EXPECT_NE(text_of(a.dir / "mesh-key"), key);
  // The new files open on this machine as the mesh just founded.
  auto again = Core::make(io.get_executor(), a.dir.path(), "2.0.0", other, false, false);
  EXPECT_EQ(again->off(), std::nullopt);
  EXPECT_EQ(again->id(), core->id());
  // And no longer on the machine the old key was sealed for.
  auto first = Core::make(io.get_executor(), a.dir.path(), "2.0.0",
                          reach::Computer{.name = "desk", .machine = "0123456789abcdef0123456789abcdef"}, false, false);
  EXPECT_EQ(first->off(), OffReason::OtherComputer);
}

TEST(MeshCore, AnOffMeshAnswersNothing) {
  boost::asio::io_context io;
  orvel_testing::TempDir dir;
  auto core = Core::make(io.get_executor(), dir.path(), "2.0.0", reach::Computer{.name = "desk"}, true, false);
  EXPECT_EQ(core->off(), OffReason::Copied);
  EXPECT_EQ(core->ready(), OffReason::Copied);
  EXPECT_FALSE(core->engine_may_ask());
  EXPECT_EQ(core->id(), std::nullopt);
  EXPECT_FALSE(core->wants_listener());
  EXPECT_FALSE(core->set_reach(true, true));
  EXPECT_FALSE(fs::exists(dir / "mesh.json"));

  auto nameless = Core::make(io.get_executor(), dir.path(), "2.0.0", reach::Computer{.name = "desk"}, false, false);
  EXPECT_EQ(nameless->off(), OffReason::NoMachine);
  EXPECT_FALSE(nameless->engine_may_ask());
}

TEST(MeshCore, DeviceAdditions) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk"), b(io.get_executor(), "laptop");
  admit(a, b);
  EXPECT_EQ(a.core->add_device("me", a.key()).error(), DeviceRefusal::Key);
  EXPECT_EQ(a.core->add_device("them", b.key()).error(), DeviceRefusal::Key);

  orvel_mesh::identity::testing::Signer phone;
  ASSERT_TRUE(a.core->add_device("phone", phone.public_key()));
  const std::string phone_id = list::device_id(phone.public_key());
  EXPECT_TRUE(a.core->device(phone_id));
  EXPECT_TRUE(a.core->device_with(phone.public_key()));
  EXPECT_EQ(a.core->lone(), false);
  // The same key again succeeds and writes nothing.
  const std::string before = text_of(a.dir / "mesh.json");
  EXPECT_TRUE(a.core->add_device("phone", phone.public_key()));
  EXPECT_EQ(text_of(a.dir / "mesh.json"), before);

  // Fifteen more attempts fill the hour, also those the list refuses (it
  // holds few devices per server); the seventeenth is refused.
  for (int i = 0; i < 15; ++i) {
    orvel_mesh::identity::testing::Signer other;
    (void)a.core->add_device("other", other.public_key());
  }
  orvel_mesh::identity::testing::Signer late;
  EXPECT_EQ(a.core->add_device("late", late.public_key()).error(), DeviceRefusal::Many);
  // An hour on the attempts no longer count; the list itself is full now.
  (void)a.core->change([](Own& own) -> orvel_core::Result<Change<bool>, int> {
    for (auto& t : own.device_adds) t -= std::chrono::seconds(3600);
    return Change<bool>{true, {}};
  });
  EXPECT_EQ(a.core->add_device("late", late.public_key()).error(), DeviceRefusal::Key);
}

TEST(MeshCore, RemovingDevices) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk");
  EXPECT_EQ(a.core->remove_device("0123456789abcdef"), std::nullopt);
  orvel_mesh::identity::testing::Signer phone, tablet;
  ASSERT_TRUE(a.core->add_device("phone", phone.public_key()));
  ASSERT_TRUE(a.core->add_device("tablet", tablet.public_key()));
  const std::string phone_id = list::device_id(phone.public_key());
  auto removed = a.core->remove_device(phone_id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(a.core->device(phone_id));
  EXPECT_TRUE(a.core->device_with(phone.public_key()));  // still known, as removed
  EXPECT_EQ(a.core->remove_device(phone_id), std::nullopt);
  a.core->own_devices_gone();
  EXPECT_FALSE(a.core->device(list::device_id(tablet.public_key())));
  EXPECT_EQ(a.core->lone(), true);
}

TEST(MeshCore, RemovingServers) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk"), b(io.get_executor(), "laptop");
  admit(a, b);
  EXPECT_TRUE(a.core->is_member(b.id()));
  EXPECT_FALSE(a.core->is_member(a.id()));
  EXPECT_EQ(a.core->member(b.key()), b.id());
  EXPECT_EQ(a.core->member(a.key()), std::nullopt);
  EXPECT_EQ(a.core->remove_server(a.id(), std::nullopt).outcome, RemoveOutcome::NothingDone);
  EXPECT_EQ(a.core->remove_server("s_0123456789abcdef", std::nullopt).outcome, RemoveOutcome::NothingDone);
  EXPECT_EQ(a.core->remove_server("0123456789abcdef", std::nullopt).outcome, RemoveOutcome::NothingDone);

  auto removed = a.core->remove_server(b.id(), std::vector<std::string>{b.id()});
  EXPECT_EQ(removed.outcome, RemoveOutcome::Done);
  EXPECT_TRUE(removed.saved);
  EXPECT_FALSE(a.core->is_member(b.id()));
  EXPECT_TRUE(a.core->was_removed(b.id()));
  // The removal does not keep the server it removes.
  auto keep = a.core->with([&](const Own& own) { return own.list.removals.back().body.keep; });
  EXPECT_EQ(*keep, (std::vector<std::string>{a.id()}));

  // The removed computer learns it from the list and names who removed it.
  auto merged = b.core->merge(*a.core->list_bytes());
  ASSERT_TRUE(merged);
  EXPECT_TRUE(*merged);
  EXPECT_EQ(b.core->lone(), true);
  EXPECT_EQ(stored(b.dir.path()).removed_by, "desk");
  EXPECT_TRUE(stored(b.dir.path()).removed);
  auto again = b.core->merge(*a.core->list_bytes());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, MergeRefusal::Kind::Removed);
}

TEST(MeshCore, Merging) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk"), b(io.get_executor(), "laptop"), stranger(io.get_executor(), "elsewhere");
  admit(a, b);
  // The same bytes only record the comparison.
  auto same = a.core->merge(*a.core->list_bytes());
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_TRUE(stored(a.dir.path()).compared_ms);
  // Another mesh's list is refused.
  auto other = a.core->merge(*stranger.core->list_bytes());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, MergeRefusal::Kind::List);
  EXPECT_EQ(other.error().list, orvel_mesh::Error::OtherMesh);
  // A change made on one copy reaches the other.
  ASSERT_TRUE(b.core->rename("Travel"));
  auto merged = a.core->merge(*b.core->list_bytes());
  ASSERT_TRUE(merged);
  EXPECT_TRUE(*merged);
  EXPECT_EQ(a.core->list_bytes(), b.core->list_bytes());
  auto named = a.core->with([&](const Own& own) { return display_name(*own.list.server(b.id())); });
  EXPECT_EQ(named, "Travel");
}

TEST(MeshCore, ToldRemovedNamesTheOnlyOtherServer) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk"), b(io.get_executor(), "laptop");
  admit(a, b);
  b.core->told_removed();
  EXPECT_EQ(stored(b.dir.path()).removed_by, "desk");
  EXPECT_FALSE(b.core->is_member(a.id()));
  EXPECT_FALSE(b.core->add_device("phone", orvel_mesh::identity::testing::Signer().public_key()));
}

TEST(MeshCore, RenamingAndFacts) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk");
  auto blank = a.core->rename("   ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->first, "Computer");
  auto longer = a.core->rename(std::string(70, 'n'));
  EXPECT_EQ(longer->first, std::string(64, 'n'));
  EXPECT_EQ(stored(a.dir.path()).name, std::string(64, 'n'));

  // Without a listener the earlier IPv4 addresses stay and host names go.
  (void)a.core->change([](Own& own) -> orvel_core::Result<Change<bool>, int> {
    list::Facts f{.counter = 0, .name = "x", .addresses = {"wss://100.64.0.9:49741", "wss://mesh.example.net"},
                  .version = "1", .protocol = 1};
    if (!own.list.say(*own.identity, f)) return Err(1);
    return Change<bool>{true, {}};
  });
  a.core->say_facts();
  auto facts = a.core->with([](const Own& own) { return own.self()->facts; });
  EXPECT_EQ(facts->addresses, (std::vector<std::string>{"wss://100.64.0.9:49741"}));
  EXPECT_EQ(facts->name, std::string(64, 'n'));
  EXPECT_EQ(facts->version, "2.0.0");
}

TEST(MeshCore, Preferences) {
  boost::asio::io_context io;
  Computer a(io.get_executor(), "desk"), b(io.get_executor(), "laptop");
  admit(a, b);
  EXPECT_TRUE(a.core->prefer("acct", b.id()));
  EXPECT_EQ(*a.core->with([](const Own& own) { return std::string(*own.list.preferred("acct")); }), b.id());
  EXPECT_EQ(a.core->prefer("acct", "s_0123456789abcdef").error(), PreferRefusal::Refused);
  EXPECT_EQ(a.core->prefer("", std::nullopt).error(), PreferRefusal::Refused);
}

}  // namespace
}  // namespace orvel_server::mesh
