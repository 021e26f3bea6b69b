#include "orvel_server/mesh/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "orvel_core/json/json.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_server/mesh/files_testing.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::mesh {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::text_of;

reach::Computer here(std::string machine = "0123456789abcdef0123456789abcdef") {
  return {.name = "desk", .machine = std::move(machine), .kind = orvel_mesh::list::Kind::Desktop};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// mesh.json with one member changed to `value` (a JSON text), or removed
// when `value` is empty.
std::string with_member(const std::string& stored, const std::string& key, const std::string& value) {
  auto v = orvel_core::json::parse(stored);
  EXPECT_TRUE(v);
  std::string out = "{";
  bool first = true;
  for (const auto& f : v->as_object()) {
    std::string text = f.key == key ? value : orvel_core::json::to_text(f.value);
    if (text.empty()) continue;
    if (!first) out += ",";
    first = false;
    out += orvel_core::json::to_text(std::string(f.key)) + ":" + text;
  }
  if (!v->find(key) && !value.empty()) out += ",\"" + key + "\":" + value;
  return out + "}";
}

TEST(MeshState, AFirstStartFoundsAMeshAndWritesBothFiles) {
  orvel_testing::TempDir dir;
  auto own = opened(dir.path(), here(), false, false);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->list.settled_servers.size(), 1u);
  EXPECT_EQ(own->list.settled_servers[0].id, own->identity->id());
  EXPECT_FALSE(own->removed);
  ASSERT_TRUE(fs::exists(dir / "mesh-key"));
  EXPECT_EQ(mode_of(dir / "mesh-key"), 0600u);
  EXPECT_EQ(mode_of(dir / "mesh.json"), 0600u);
  const std::string text = text_of(dir / "mesh.json");
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"list\":\""));
  EXPECT_NE(text.find("\"reach\":{\"tailnet\":true,\"lan\":false},\"compared_ms\":null,\"removed\":false,"
                      "\"removed_by\":null,\"name\":null,\"revision\":"),
            std::string::npos)
      << text;
  // Opened again, it is the same mesh with the same identity.
  auto again = opened(dir.path(), here(), false, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity->id(), own->identity->id());
  EXPECT_EQ(again->list.to_bytes(), own->list.to_bytes());
  for (auto entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

TEST(MeshState, MissingFilesAndOtherMachines) {
  orvel_testing::TempDir dir;
  auto own = opened(dir.path(), here(), false, false);
  ASSERT_TRUE(own);
  const std::string key = text_of(dir / "mesh-key");

  // Another machine identifier: the key does not open here.
  auto elsewhere = opened(dir.path(), here("ffffffffffffffffffffffffffffffff"), false, false);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), OffReason::OtherComputer);

  // No machine identifier at all.
  auto nameless = opened(dir.path(), reach::Computer{.name = "desk"}, false, false);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), OffReason::NoMachine);

  // mesh.json without mesh-key cannot be opened.
  fs::remove(dir / "mesh-key");
  auto keyless = opened(dir.path(), here(), false, false);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error(), OffReason::Unreadable);

  // mesh-key without mesh.json founds a new mesh and replaces the key.
  put(dir / "mesh-key", key);
  fs::remove(dir / "mesh.json");
  auto fresh = opened(dir.path(), here(), false, false);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->identity->id(), own->identity->id());
  EXPECT_NE(text_of(dir / "mesh-key"), key);
}

TEST(MeshState, ACopiedProfile) {
  orvel_testing::TempDir dir;
  auto own = opened(dir.path(), here(), false, false);
  ASSERT_TRUE(own);
  auto unconfirmed = opened(dir.path(), here(), true, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), OffReason::Copied);
  auto confirmed = opened(dir.path(), here(), true, true);
  ASSERT_TRUE(confirmed);
  EXPECT_NE(confirmed->identity->id(), own->identity->id());
}

TEST(MeshState, StoredFormsThatAreRefusedOrRead) {
  orvel_testing::TempDir dir;
  auto own = opened(dir.path(), here(), false, false);
  ASSERT_TRUE(own);
  const std::string good = text_of(dir / "mesh.json");
  const auto stored = orvel_core::json::from_text<Stored>(good);
  ASSERT_TRUE(stored);
  struct Case {
    const char* what;
    std::string text;
    bool opens;
  };
  const Case cases[] = {
      {"version 2", with_member(good, "version", "2"), false},
      {"a padded list", with_member(good, "list", "\"" + stored->list + "=\""), false},
      {"no reach", with_member(good, "reach", ""), false},
      {"reach without lan", with_member(good, "reach", "{\"tailnet\":true}"), false},
      {"a key given twice", good.substr(0, good.size() - 1) + ",\"version\":1}", false},
      {"not JSON", "{", false},
      {"an unknown key", with_member(good, "later", "{\"a\":[1,2]}"), true},
      {"only the required keys",
       "{\"version\":1,\"list\":\"" + stored->list + "\",\"reach\":{\"tailnet\":false,\"lan\":true}}", true},
  };
  for (const auto& c : cases) {
    put(dir / "mesh.json", c.text);
    auto got = opened(dir.path(), here(), false, false);
    EXPECT_EQ(static_cast<bool>(got), c.opens) << c.what;
    if (!got) {
      EXPECT_EQ(got.error(), OffReason::Unreadable) << c.what;
    }
  }
}

TEST(MeshState, SizeLimitsAndLoosePermissions) {
  orvel_testing::TempDir dir;
  ASSERT_TRUE(opened(dir.path(), here(), false, false));
  const std::string good = text_of(dir / "mesh.json");
  // White space after the object is still one document.
  put(dir / "mesh.json", good + std::string(kStateFileLimit - good.size(), ' '));
  ::chmod((dir / "mesh.json").c_str(), 0644);
  EXPECT_TRUE(opened(dir.path(), here(), false, false));
  EXPECT_EQ(mode_of(dir / "mesh.json"), 0600u);
  put(dir / "mesh.json", good + std::string(kStateFileLimit + 1 - good.size(), ' '));
  auto big = opened(dir.path(), here(), false, false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), OffReason::Unreadable);

  put(dir / "other", std::string(10, 'x'));
  auto read = read_private(dir / "other", 9);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, std::make_error_code(std::errc::invalid_argument));
  EXPECT_TRUE(read_private(dir / "other", 10));
  auto absent = read_private(dir / "none", 10);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(read_private(dir / "folder", 10));
}

TEST(MeshState, TheStoredRevisionOnlyRaisesTheCounter) {
  orvel_testing::TempDir dir;
  auto own = opened(dir.path(), here(), false, false);
  ASSERT_TRUE(own);
  const std::uint64_t counter = own->list.version;
  const std::string good = text_of(dir / "mesh.json");
  put(dir / "mesh.json", with_member(good, "revision", std::to_string(counter + 40)));
  auto raised = opened(dir.path(), here(), false, false);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->list.version, counter + 40);
  put(dir / "mesh.json", with_member(good, "revision", "0"));
  auto kept = opened(dir.path(), here(), false, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->list.version, counter);
}

TEST(MeshState, AListThatDoesNotHoldThisComputer) {
  orvel_testing::TempDir mine, theirs;
  auto own = opened(mine.path(), here(), false, false);
  auto other = opened(theirs.path(), here(), false, false);
  ASSERT_TRUE(own);
  ASSERT_TRUE(other);
  // This computer's key with another mesh's list: it is not a member.
  const std::string foreign = text_of(theirs / "mesh.json");
  put(mine / "mesh.json", foreign);
  auto outside = opened(mine.path(), here(), false, false);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->removed);
  EXPECT_EQ(only_other(*outside), "desk");  // the one server of that list
}

}  // namespace
}  // namespace orvel_server::mesh
