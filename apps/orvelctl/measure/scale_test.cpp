// The scale fixture built into real temporary profiles.

#include "orvelctl/measure/scale.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_store/inventory.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/entry.hpp"

namespace scale_test {

namespace fs = std::filesystem;
using orvelctl::scale::Shape;

constexpr std::int64_t kNow = 1'766'188'800'000;  // 2025-12-20T00:00:00Z

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string build(const fs::path& dir, const Shape& shape, std::int64_t now = kNow) {
  std::ostringstream out;
  auto r = orvelctl::scale::build_at(dir, shape, now, out);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return out.str();
}

// The stored content that a build decides, each query's rows in key order;
// the date columns (named *_ms) are written as their distance from `now`.
constexpr std::string_view kContent[] = {
    "SELECT fixture FROM profile",
    "SELECT id,name,kind,identity_name,endpoint,hue,filing,archivable FROM accounts ORDER BY id",
    "SELECT a,host,port,tls,username,test_ca,credential,fixture_file,server_caps FROM "
    "imap_accounts ORDER BY a",
    "SELECT a,id,name,role FROM collections ORDER BY a,id",
    "SELECT a,archive,trash FROM write_policy ORDER BY a",
    "SELECT a,box,flags,star FROM write_folder ORDER BY a,box",
    "SELECT a,id,title,last_ms,category,team FROM conversations ORDER BY a,id",
    "SELECT a,id,conversation,author,endpoint,date_ms,preview,unread,starred,quote_by,quote_text,"
    "size_estimate FROM entries ORDER BY a,id",
    "SELECT a,entry,role,ordinal,name,endpoint FROM recipients ORDER BY a,entry,role,ordinal",
    "SELECT a,entry,id,mime,filename,size,downloadable FROM parts ORDER BY a,entry,id",
    "SELECT a,entry,box FROM memberships ORDER BY a,entry,box",
    "SELECT a,stream,checkpoint,continuation FROM checkpoints ORDER BY a,stream",
};

// FNV-1a over the content: SQLite's own text of each value (independent of
// the locale), its storage class, and separators between values and rows.
std::string digest(const fs::path& dir, std::int64_t now = kNow) {
  auto conn = orvel_store::open_quiet(dir / "orvel.sqlite");
  if (!conn) return conn.error().message();
  std::uint64_t h = 1469598103934665603ull;
  auto feed = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  for (std::string_view sql : kContent) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn->get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK)
      return sqlite3_errmsg(conn->get());
    const int columns = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < columns; ++i) {
        const int type = sqlite3_column_type(st, i);
        feed(std::to_string(type));
        if (std::string_view(sqlite3_column_name(st, i)).ends_with("_ms")) {
          feed(std::to_string(now - sqlite3_column_int64(st, i)));
        } else if (type != SQLITE_NULL) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          feed(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
        }
        feed("\x1f");
      }
      feed("\x1e");
    }
    sqlite3_finalize(st);
    feed("\x1d");
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

std::string query(const fs::path& dir, std::string_view sql) {
  auto conn = orvel_store::open_quiet(dir / "orvel.sqlite");
  if (!conn) return conn.error().message();
  // Any value as its text, so counts compare as text too.
  auto v = conn->query_one<std::string>("SELECT CAST((" + std::string(sql) + ") AS TEXT)");
  return v ? *v : v.error().message();
}

TEST(ScaleBuild, SameInputsGiveTheSameProfileOnEveryMachine) {
  const Shape shape{.conversations = 60, .messages = 400, .labels = 7, .seed = 42};
  orvel_testing::TempDir a("scale-a"), b("scale-b"), later("scale-later");
  build(a.path(), shape);
  build(b.path(), shape);
  build(later.path(), shape, kNow + 86'400'000);
  const std::string first = digest(a.path());
  EXPECT_EQ(first, digest(b.path()));
  // Dates count back from the start of the build; nothing else moves with it.
  EXPECT_EQ(first, digest(later.path(), kNow + 86'400'000));
  // Pinned: a change to the generator or to what is stored shows here.
  EXPECT_EQ(first, "2a79305cc796a4fe");
}

TEST(ScaleBuild, SeedZeroIsSeedOneExceptForTheCredential) {
  orvel_testing::TempDir zero("scale-0"), one("scale-1");
  build(zero.path(), {.conversations = 30, .messages = 90, .labels = 3, .seed = 0});
  build(one.path(), {.conversations = 30, .messages = 90, .labels = 3, .seed = 1});
  constexpr std::string_view kMail =
      "SELECT group_concat(id||author||preview||date_ms||unread,';') FROM (SELECT * FROM entries "
      "ORDER BY id)";
  EXPECT_EQ(query(zero.path(), kMail), query(one.path(), kMail));
  EXPECT_EQ(query(zero.path(), "SELECT credential FROM imap_accounts"), "scale-0");
  EXPECT_EQ(query(one.path(), "SELECT credential FROM imap_accounts"), "scale-1");
}

TEST(ScaleBuild, LabelsChangeTheDrawsAndTheSizesMeetTheMessageCount) {
  struct Case {
    const char* name;
    Shape shape;
  };
  const std::vector<Case> cases = {
      {"fewer than drawn", {.conversations = 50, .messages = 55, .labels = 4, .seed = 9}},
      {"more than drawn", {.conversations = 20, .messages = 2003, .labels = 4, .seed = 9}},
      {"exactly one each", {.conversations = 40, .messages = 40, .labels = 0, .seed = 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_testing::TempDir dir("scale-sizes");
    build(dir.path(), c.shape);
    EXPECT_EQ(query(dir.path(), "SELECT count(*) FROM entries"),
              std::to_string(c.shape.messages));
    EXPECT_EQ(query(dir.path(), "SELECT count(*) FROM conversations"),
              std::to_string(c.shape.conversations));
    EXPECT_EQ(query(dir.path(),
                    "SELECT count(*) FROM conversations c WHERE NOT EXISTS(SELECT 1 FROM entries e "
                    "WHERE e.a=c.a AND e.conversation=c.id)"),
              "0");
    EXPECT_EQ(query(dir.path(), "SELECT count(*) FROM collections"),
              std::to_string(6 + c.shape.labels));
  }
  // Without labels the label draws are not made, so the same inputs differ.
  orvel_testing::TempDir with("scale-l1"), without("scale-l0");
  build(with.path(), {.conversations = 30, .messages = 90, .labels = 1, .seed = 5});
  build(without.path(), {.conversations = 30, .messages = 90, .labels = 0, .seed = 5});
  constexpr std::string_view kPreviews =
      "SELECT group_concat(preview,';') FROM (SELECT preview FROM entries ORDER BY id)";
  EXPECT_NE(query(with.path(), kPreviews), query(without.path(), kPreviews));
}

TEST(ScaleBuild, TheAccountFoldersAndLabels) {
  orvel_testing::TempDir dir("scale-account");
  const auto out = lines(build(dir.path(), {.conversations = 0, .messages = 0, .labels = 5, .seed = 3}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("built conversations=0 messages=0 labels=5 s=")) << out[0];
  EXPECT_EQ(query(dir.path(),
                  "SELECT group_concat(id||'/'||name||'/'||role,'|') FROM (SELECT * FROM "
                  "collections ORDER BY rowid)"),
            "scale:INBOX/Inbox/inbox|scale:SENT/Sent/sent|scale:DRAFTS/Drafts/drafts|"
            "scale:ARCHIVE/Archive/archive|scale:TRASH/Trash/trash|scale:JUNK/Junk/junk|"
            "scale:L0/Projects/P0/custom|scale:L1/Clients/C1/2016/custom|scale:L2/Lists/L2/custom|"
            "scale:L3/Personal/review3/custom|scale:L4/Projects/P4/custom");
  EXPECT_EQ(query(dir.path(),
                  "SELECT a||' '||host||' '||port||' '||tls||' '||username||' '||credential||' '||"
                  "fixture_file||' '||server_caps FROM imap_accounts"),
            "scale 127.0.0.1 9 implicit me@scale.example scale-3 1 IMAP4rev1 MOVE UIDPLUS");
  EXPECT_EQ(query(dir.path(), "SELECT archive||' '||trash FROM write_policy WHERE a='scale'"),
            "scale:ARCHIVE scale:TRASH");
  EXPECT_EQ(query(dir.path(), "SELECT count(*) FROM write_folder WHERE flags=1 AND star=1"), "6");
  EXPECT_EQ(query(dir.path(), "SELECT checkpoint FROM checkpoints WHERE a='scale'"), "done");
  EXPECT_EQ(query(dir.path(), "SELECT fixture FROM profile"), "1");
}

TEST(ScaleBuild, PagesAndProgressLines) {
  struct Case {
    std::uint64_t messages;
    std::vector<std::string> progress;
  };
  const std::vector<Case> cases = {{4000, {}}, {20000, {"written=20000"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    orvel_testing::TempDir dir("scale-pages");
    const auto out =
        lines(build(dir.path(), {.conversations = 1000, .messages = c.messages, .labels = 2, .seed = 8}));
    ASSERT_EQ(out.size(), c.progress.size() + 1);
    for (std::size_t i = 0; i < c.progress.size(); ++i)
      EXPECT_TRUE(out[i].starts_with(c.progress[i] + " s=")) << out[i];
    EXPECT_TRUE(out.back().starts_with("built conversations=1000 messages=" +
                                       std::to_string(c.messages) + " labels=2 s="))
        << out.back();
    EXPECT_EQ(query(dir.path(), "SELECT count(*) FROM entries"), std::to_string(c.messages));
  }
}

TEST(ScaleBuild, RefusalsWriteNothing) {
  orvel_testing::TempDir dir("scale-refused");
  std::ostringstream out;
  auto fewer = orvelctl::scale::build_at(
      dir.path(), {.conversations = 10, .messages = 9, .labels = 0, .seed = 1}, kNow, out);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error(), "scale-build needs at least one message per conversation");
  EXPECT_FALSE(fs::exists(dir / "orvel.sqlite"));

  build(dir.path(), {.conversations = 2, .messages = 2, .labels = 0, .seed = 1});
  const std::string before = digest(dir.path());
  std::ostringstream again;
  EXPECT_FALSE(orvelctl::scale::build_at(
      dir.path(), {.conversations = 3, .messages = 3, .labels = 0, .seed = 2}, kNow, again));
  EXPECT_EQ(again.str(), "");
  EXPECT_EQ(digest(dir.path()), before);
}

TEST(ScaleBuild, WordsDrawOncePerWord) {
  std::uint64_t a = 0x9E3779B97F4A7C15ull, b = a;
  const std::string three = orvelctl::scale::words(a, 3);
  EXPECT_EQ(std::count(three.begin(), three.end(), ' '), 2);
  orvelctl::scale::words(b, 1);
  orvelctl::scale::words(b, 2);
  EXPECT_EQ(a, b);
}

TEST(ScaleBuild, TheCommandLine) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  orvel_testing::TempDir dir("scale-cli");
  const std::string p = (dir / "p").string();
  const std::vector<Case> cases = {
      {{"--profile", p, "scale-build", "--conversations", "x", "--messages", "1", "--labels", "0",
        "--seed", "1"},
       1, "orvelctl: invalid digit found in string\n"},
      {{"--profile", p, "scale-build", "--conversations", "2", "--messages", "-1", "--labels", "0",
        "--seed", "1"},
       1, "orvelctl: invalid digit found in string\n"},
      {{"--profile", p, "scale-build", "--conversations", "2", "--messages", "5", "--labels", "1",
        "--seed", "7"},
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[3] + " " + c.words[5]);
    std::vector<std::string_view> args(c.words.begin(), c.words.end());
    std::ostringstream out, err;
    EXPECT_EQ(orvelctl::main(args, out, err), c.code);
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_EQ(query(dir / "p", "SELECT count(*) FROM entries"), "5");
}

// A scale-built profile is a test profile: this build's engine does not
// start on it, and says so without touching the profile's mail.
TEST(ScaleBuild, TheEngineRefusesTheBuiltTestProfile) {
  using orvelctl::engine::testing::main_with;
  orvel_testing::TempDir dir("scale-engine");
  const fs::path p = dir / "p";
  auto built = main_with(p, {"scale-build", "--conversations", "40", "--messages", "80",
                             "--labels", "2", "--seed", "3"});
  ASSERT_EQ(built.code, 0) << built.err;
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"directory"}, {"view", "--scope", "@live"}}) {
    SCOPED_TRACE(words.back());
    auto r = main_with(p, words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvelctl: The command or target is invalid.\n");
  }
  EXPECT_EQ(query(p, "SELECT count(*) FROM entries"), "80");
}

}  // namespace scale_test
