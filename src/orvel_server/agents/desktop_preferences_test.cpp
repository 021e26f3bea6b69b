// The desktop preferences store: loading, the wire form, changes and seeds,
// saving, and the two loopback routes the desktop uses.

#include "orvel_server/agents/desktop_preferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::desktop_preferences {
namespace {

namespace json = orvel_core::json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spill(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

struct Store {
  orvel_testing::TempDir root;
  fs::path profile = root.path() / "profile";
  std::unique_ptr<orvel_core::task::Runtime> rt = orvel_core::task::Runtime::build({}).value();
  std::shared_ptr<Preferences> prefs;

  Store() { fs::create_directories(profile); }
  Preferences& open() {
    prefs = std::make_shared<Preferences>(profile);
    return *prefs;
  }
  fs::path file() const { return profile / "desktop-preferences.json"; }
  Answer snapshot() { return rt->block_on(prefs->snapshot()); }
  Answer update(std::string_view values, bool seed = false) {
    const json::Value v = *json::parse(values);
    return rt->block_on(prefs->update(v, seed));
  }
};

std::string text(const Answer& a) { return a ? json::to_text(*a) : "error: " + a.error(); }

TEST(DesktopPreferences, NoFileThenFirstSaveWritesRevisionOneOwnerOnly) {
  Store s;
  s.open();
  EXPECT_EQ(text(s.snapshot()), R"({"revision":0,"values":{}})");
  EXPECT_EQ(text(s.update(R"({"notify":"Off","accent":"teal"})")),
            R"({"revision":1,"values":{"accent":"teal","notify":"Off"}})");
  EXPECT_EQ(slurp(s.file()), R"({"revision":1,"values":{"accent":"teal","notify":"Off"}})");
  struct stat st{};
  ASSERT_EQ(::stat(s.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing changes: no write, the same revision.
  fs::remove(s.file());
  EXPECT_EQ(text(s.update(R"({"notify":"Off"})")), R"({"revision":1,"values":{"accent":"teal","notify":"Off"}})");
  EXPECT_EQ(text(s.update("{}")), R"({"revision":1,"values":{"accent":"teal","notify":"Off"}})");
  EXPECT_FALSE(fs::exists(s.file()));
  // A restart continues from the file.
  ASSERT_TRUE(s.update(R"({"notify":"All"})"));
  s.open();
  EXPECT_EQ(text(s.snapshot()), R"({"revision":2,"values":{"accent":"teal","notify":"All"}})");
  EXPECT_EQ(s.prefs->revisions().borrow(), 2u);
}

TEST(DesktopPreferences, FileAtTheSizeLimitLoadsOneMoreByteFailsEverything) {
  const std::string head = R"({"revision":7,"values":{"snippets":[{"name":"a","text":")";
  const std::string tail = R"("}]}})";
  {
    Store s;
    spill(s.file(), head + std::string(kMaxFileBytes - head.size() - tail.size(), 'x') + tail);
    s.open();
    auto now = s.snapshot();
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(now->find("revision")->as_unsigned(), 7u);
  }
  Store s;
  spill(s.file(), head + std::string(kMaxFileBytes - head.size() - tail.size() + 1, 'x') + tail);
  s.open();
  EXPECT_EQ(text(s.snapshot()), std::string("error: ") + std::string(kUnreadable));
  EXPECT_EQ(text(s.update(R"({"notify":"Off"})")), std::string("error: ") + std::string(kUnreadable));
  EXPECT_EQ(s.prefs->revisions().borrow(), 0u);
  auto splits = s.rt->block_on(s.prefs->splits());
  ASSERT_FALSE(splits);
  EXPECT_EQ(splits.error(), kUnreadable);
}

TEST(DesktopPreferences, FilesThatAreNoSnapshot) {
  for (const char* content : {"", "{}", R"({"revision":1})", R"({"values":{}})", R"({"revision":1,"values":[]})",
                              R"({"revision":-1,"values":{}})", R"({"revision":1,"revision":2,"values":{}})",
                              R"({"revision":1,"values":{}} x)"}) {
    SCOPED_TRACE(content);
    Store s;
    spill(s.file(), content);
    s.open();
    EXPECT_EQ(text(s.snapshot()), std::string("error: ") + std::string(kUnreadable));
  }
  Store s;
  spill(s.file(), "{\"values\":{\"tab\":null},\"other\":1,\"revision\":4}\n  ");
  s.open();
  EXPECT_EQ(text(s.snapshot()), R"({"revision":4,"values":{"tab":null}})");
}

TEST(DesktopPreferences, BooleanBadgeShownAsTextAndSeededBadges) {
  struct Case {
    const char* stored;
    const char* seed;
    const char* shown;  // after the seed
    const char* file_badge;
  };
  const Case cases[] = {
      {"true", R"("all_unread")", R"("all_unread")", R"("all_unread")"},
      {"true", R"("off")", R"("important")", R"("important")"},
      {"false", R"("all_unread")", R"("off")", R"("off")"},
      {R"("important")", R"("all_unread")", R"("important")", R"("important")"},
      {"true", R"("nonsense")", R"("important")", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " " + c.seed);
    Store s;
    spill(s.file(), std::string(R"({"revision":3,"values":{"badge":)") + c.stored + "}}");
    s.open();
    auto before = s.snapshot();
    ASSERT_TRUE(before);
    auto after = s.update(std::string(R"({"badge":)") + c.seed + "}", true);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(json::to_text(*after->find("values")->find("badge")), c.shown);
    EXPECT_NE(slurp(s.file()).find(std::string(R"("badge":)") + c.file_badge), std::string::npos) << slurp(s.file());
  }
  Store s;
  spill(s.file(), R"({"revision":3,"values":{"badge":true}})");
  s.open();
  EXPECT_EQ(text(s.snapshot()), R"({"revision":3,"values":{"badge":"important"}})");
  EXPECT_EQ(slurp(s.file()), R"({"revision":3,"values":{"badge":true}})");
}

TEST(DesktopPreferences, SeedsFillInOnlyWhatIsMissing) {
  Store s;
  spill(s.file(), R"({"revision":1,"values":{"accent":"rose","density":"roomy"}})");
  s.open();
  // A stored key keeps its value, even against an invalid seed value; a
  // missing one is filled in; a seed value that fails its check is skipped.
  auto seeded = s.update(R"({"density":42,"reader":"classic","text_size":"huge"})", true);
  EXPECT_EQ(text(seeded), R"({"revision":2,"values":{"accent":"rose","density":"roomy","reader":"classic"}})");
  // An unknown key fails the whole seed.
  EXPECT_EQ(text(s.update(R"({"reader":"turns","zoom":1})", true)), std::string("error: ") + std::string(kUnknown));
  // A theme the store lacks brings its accent; once a theme is stored the
  // accent stays.
  auto themed = s.update(R"({"theme":"slate","accent":"teal"})", true);
  ASSERT_TRUE(themed);
  EXPECT_EQ(themed->find("values")->find("accent")->as_string(), "teal");
  auto again = s.update(R"({"theme":"morvane","accent":"ink"})", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("values")->find("accent")->as_string(), "teal");
  EXPECT_EQ(again->find("values")->find("theme")->as_string(), "slate");
  EXPECT_EQ(again->find("revision")->as_unsigned(), 3u);
}

TEST(DesktopPreferences, ChangesAreCheckedWhole) {
  Store s;
  s.open();
  struct Case {
    const char* changes;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"notify":"Off","accent":"blue","zoom":2})", kUnknown},
      {R"({"notify":"off"})", kInvalid},
      {R"({"splits":[{"id":"s1","name":"a","query":"x"},{"id":"s1","name":"b","query":"y"}]})", kInvalid},
      {R"({"splits":[{"name":"a","query":"x"},{"name":"b","query":"y"}]})", kInvalid},
      {R"({"signatures":{"Me@example.com":{"text":"x"}}})", kInvalid},
      {R"({"signatures":{" me@example.com":{"text":"x"}}})", kInvalid},
      {R"({"theme":"not-installed"})", kNoTheme},
      {R"({"theme":"Slate"})", kInvalid},
      {"[]", kNotObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    EXPECT_EQ(text(s.update(c.changes)), "error: " + std::string(c.error));
  }
  EXPECT_FALSE(fs::exists(s.file()));
  EXPECT_EQ(s.prefs->revisions().borrow(), 0u);
  // One split without an id passes the store's own rule (the schema decides
  // the rest); the built-in themes need no file.
  EXPECT_TRUE(s.update(R"({"theme":"slate","signatures":{"me@example.com":{"text":"x"}}})"));
  EXPECT_TRUE(s.update(R"({"theme":"morvane","tab":null})"));
  auto splits = s.rt->block_on(s.prefs->splits());
  ASSERT_TRUE(splits);
  EXPECT_TRUE(splits->empty());
  ASSERT_TRUE(s.update(R"({"splits":[{"id":"s1","name":"Team","query":"from:team"}]})"));
  splits = s.rt->block_on(s.prefs->splits());
  ASSERT_TRUE(splits);
  ASSERT_EQ(splits->size(), 1u);
  EXPECT_EQ((*splits)[0].query, "from:team");
}

TEST(DesktopPreferences, InstalledThemeMayBeChosen) {
  Store s;
  s.open();
  fs::create_directories(s.root.path() / "themes");
  spill(s.root.path() / "themes" / "dusk.json", R"({"name":"Dusk","accent":"rose"})");
  spill(s.root.path() / "themes" / "broken.json", R"({"name":""})");
  EXPECT_TRUE(s.prefs->theme_exists("dusk"));
  EXPECT_TRUE(s.prefs->theme_exists("slate"));
  EXPECT_FALSE(s.prefs->theme_exists("broken"));
  EXPECT_FALSE(s.prefs->theme_exists(""));
  EXPECT_TRUE(s.update(R"({"theme":"dusk"})"));
  EXPECT_EQ(text(s.update(R"({"theme":"broken"})")), "error: " + std::string(kNoTheme));
}

TEST(DesktopPreferences, TooLargeAndFailedSavesChangeNothing) {
  Store s;
  s.open();
  ASSERT_TRUE(s.update(R"({"notify":"Off"})"));
  // Snippets of 200,000 characters each: three pass the value's schema but
  // not the file's limit.
  const std::string big(200'000, 'x');
  std::string snippets = R"({"snippets":[)";
  for (int i = 0; i < 3; ++i) snippets += std::string(i ? "," : "") + R"({"name":"n","text":")" + big + "\"}";
  snippets += "]}";
  EXPECT_EQ(text(s.update(snippets)), "error: " + std::string(kTooLarge));
  // A folder where the temporary file goes makes the save fail.
  fs::create_directories(s.profile / "desktop-preferences.tmp" / "x");
  EXPECT_EQ(text(s.update(R"({"notify":"All"})")), "error: " + std::string(kUnsaved));
  EXPECT_EQ(slurp(s.file()), R"({"revision":1,"values":{"notify":"Off"}})");
  EXPECT_EQ(s.prefs->revisions().borrow(), 1u);
  EXPECT_EQ(text(s.snapshot()), R"({"revision":1,"values":{"notify":"Off"}})");
  // A stale temporary file is replaced by the next save.
  fs::remove_all(s.profile / "desktop-preferences.tmp");
  spill(s.profile / "desktop-preferences.tmp", "stale");
  EXPECT_TRUE(s.update(R"({"notify":"All"})"));
  EXPECT_EQ(slurp(s.file()), R"({"revision":2,"values":{"notify":"All"}})");
  EXPECT_FALSE(fs::exists(s.profile / "desktop-preferences.tmp"));
}

TEST(DesktopPreferences, ExhaustedRevisionRefusesToSave) {
  Store s;
  spill(s.file(), R"({"revision":18446744073709551615,"values":{}})");
  s.open();
  EXPECT_EQ(text(s.update(R"({"notify":"Off"})")), "error: " + std::string(kUnsaved));
  EXPECT_EQ(text(s.update("{}")), R"({"revision":18446744073709551615,"values":{}})");
}

// The routes, on requests made in memory.
struct Routes {
  http::testing::ServedRig rig;
  std::unique_ptr<orvel_core::task::Runtime> rt = orvel_core::task::Runtime::build({}).value();
  std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(rig.dir.path());
  std::shared_ptr<const http::Served> served = rig.served;

  http::Answer get_(std::string target, std::shared_ptr<Preferences> store) {
    auto request = rig.local("GET", std::move(target));
    return rt->block_on(get(served, std::move(store), std::move(request)));
  }
  http::Answer get_(std::string target) { return get_(std::move(target), prefs); }
  http::Answer put_(std::string body) {
    auto request = rig.local("PUT", "/api/desktop/preferences", {{"Content-Type", "application/json"}},
                             std::move(body));
    return rt->block_on(put(served, prefs, std::move(request)));
  }
};

TEST(DesktopPreferenceRoutes, ReadsChangesAndRefusals) {
  Routes r;
  auto first = r.get_("/api/desktop/preferences");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"revision":0,"values":{}})");
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"changes":{"notify":"Off"}})", 200, R"({"revision":1,"values":{"notify":"Off"}})"},
      {R"({"changes":{}})", 200, R"({"revision":1,"values":{"notify":"Off"}})"},
      {R"({"seed":{"notify":"All","reader":"classic"}})", 200,
       R"({"revision":2,"values":{"notify":"Off","reader":"classic"}})"},
      {R"({"seed":{},"changes":{}})", 400, ""},
      {"{}", 400, ""},
      {R"({"other":{}})", 400, ""},
      {"not json", 400, ""},
      {"[1]", 400, ""},
      {R"({"changes":[]})", 400, R"({"error":"Expected an object of desktop preferences."})"},
      {R"({"changes":{"zoom":1}})", 400, R"({"error":"Unknown desktop preference."})"},
      {R"({"changes":{"theme":"nope"}})", 400, R"({"error":"No theme with that id; list_themes lists them."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = r.put_(c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // A body of the limit is read; one byte more is refused unread.
  std::string padded = R"({"changes":{}})";
  padded += std::string(kMaxFileBytes - padded.size(), ' ');
  EXPECT_EQ(r.put_(padded).status, 200u);
  EXPECT_EQ(r.put_(padded + " ").status, 413u);
  // No agents state: 404, whatever the request.
  EXPECT_EQ(r.get_("/api/desktop/preferences", nullptr).status, 404u);
}

TEST(DesktopPreferenceRoutes, QueryRefusedBeforeTheAccessCheck) {
  Routes r;
  for (const char* target : {"/api/desktop/preferences?after=abc", "/api/desktop/preferences?after=",
                             "/api/desktop/preferences?after=1&after=1", "/api/desktop/preferences?after=-1",
                             "/api/desktop/preferences?after=18446744073709551616"}) {
    SCOPED_TRACE(target);
    auto request = r.rig.request("GET", target);  // no secret presented
    auto a = r.rt->block_on(get(r.served, r.prefs, std::move(request)));
    EXPECT_EQ(a.status, 400u);
    EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string")) << a.body;
  }
  // Without the local secret the access check answers.
  auto request = r.rig.request("GET", "/api/desktop/preferences?after=0&other=x");
  EXPECT_NE(r.rt->block_on(get(r.served, r.prefs, std::move(request))).status, 200u);
}

TEST(DesktopPreferenceRoutes, LongPollWaitsOnlyForTheCurrentRevision) {
  Routes r;
  // Another revision than the current one answers at once.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(r.get_("/api/desktop/preferences?after=5").body, R"({"revision":0,"values":{}})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The current one waits for a change...
  auto request = r.rig.local("GET", "/api/desktop/preferences?after=0");
  auto waiting = r.rt->spawn(get(r.served, r.prefs, std::move(request)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.put_(R"({"changes":{"tab":"feed"}})").status, 200u);
  auto woken = waiting.blocking_join();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->body, R"({"revision":1,"values":{"tab":"feed"}})");
  // ...or, with nothing changing, answers the same revision after its wait.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(r.get_("/api/desktop/preferences?after=1").body, R"({"revision":1,"values":{"tab":"feed"}})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace orvel_server::agents::desktop_preferences
