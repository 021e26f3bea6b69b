#include "orvel_core/secret.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/secret_watch.hpp"

namespace orvel_core {
namespace {

namespace cj = orvel_core::json;

// A record holding a secret the way command payloads do.
struct Login {
  std::string user;
  SecretText password;
  std::optional<SecretText> backup;
  bool operator==(const Login&) const = default;
};
ORVEL_RECORD(Login, user, password, backup)

// Nothing may turn a secret into a string implicitly, which is also what keeps
// the generic writers from writing it.
static_assert(!std::is_convertible_v<const SecretText&, std::string_view>);
static_assert(!std::is_convertible_v<const SecretText&, std::string>);
static_assert(!cj::WriteHook<SecretText, cj::TextWriter>);
static_assert(std::is_nothrow_move_constructible_v<SecretText>);

TEST(SecretText, HoldsCopiesAndComparesItsText) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"short", "pw"},
      {"with nul and line break", std::string_view("a\0b\nc", 5)},
      {"long", "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretText s(c.text);
    EXPECT_EQ(s.expose(), c.text);
    EXPECT_EQ(s.size(), c.text.size());
    EXPECT_EQ(s.empty(), c.text.empty());
    SecretText copy = s;
    EXPECT_EQ(copy, s);
    if (!c.text.empty()) {
      EXPECT_NE(copy.expose().data(), s.expose().data()) << "a copy shares no bytes";
    }
    SecretText other("something else");
    EXPECT_NE(other, s);
    other = s;
    EXPECT_EQ(other, s);
  }
}

TEST(SecretText, ClearZeroesTheBytesAndKeepsTheBuffer) {
  SecretText s("hunter2-and-more");
  const char* bytes = s.expose().data();
  const size_t n = s.size();
  s.clear();
  EXPECT_TRUE(s.empty());
  // The buffer is still the value's own, so it may be looked at.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(bytes[i], '\0') << "byte " << i;
  s.assign("new");
  EXPECT_EQ(s.expose(), "new");
  EXPECT_EQ(s.expose().data(), bytes) << "a text that fits reuses the buffer";
}

TEST(SecretText, AssigningAShorterTextWipesTheRest) {
  SecretText s("long-password");
  const char* bytes = s.expose().data();
  s.assign("pw");
  EXPECT_EQ(s.expose(), "pw");
  for (size_t i = 2; i < 13; ++i) EXPECT_EQ(bytes[i], '\0') << "byte " << i;
  // Assigning a part of itself is safe.
  SecretText t("abcdef");
  t.assign(t.expose().substr(2));
  EXPECT_EQ(t.expose(), "cdef");
}

TEST(SecretText, WipeBytesZeroesExactlyTheRange) {
  char buf[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  wipe_bytes(buf + 2, 4);
  EXPECT_EQ(std::string_view(buf, 8), std::string_view("ab\0\0\0\0gh", 8));
  wipe_bytes(nullptr, 0);  // nothing to do, and no fault
}

TEST(SecretText, MovingLeavesTheSourceEmpty) {
  SecretText a("s3cret");
  const char* bytes = a.expose().data();
  SecretText b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is specified empty
  EXPECT_EQ(a.expose().data(), nullptr);
  EXPECT_EQ(b.expose(), "s3cret");
  EXPECT_EQ(b.expose().data(), bytes) << "moving takes the buffer over, leaving no copy";
  SecretText c("old");
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.expose(), "s3cret");
}

TEST(SecretText, ReadsAsAStringFromEverySource) {
  struct Case {
    std::string_view in;
    std::string_view want;   // "(read)" or the message without its position
  };
  const std::vector<Case> cases = {
      {R"({"user":"u","password":"p\u00e9\n"})", "(read)"},
      {R"({"user":"u","password":5})", "invalid type: integer `5`, expected a string"},
      {R"({"user":"u","password":null})", "invalid type: null, expected a string"},
      {R"({"user":"u"})", "missing field `password`"},
      {R"({"user":"u","password":"p","backup":["b"]})", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<Login>(c.in);
    auto b = cj::from_bytes<Login>(c.in);
    auto p = cj::parse(c.in);
    ASSERT_TRUE(p);
    auto v = cj::from_value<Login>(*p);
    if (c.want == "(read)") {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(t->password.expose(), "p\xc3\xa9\n");
      EXPECT_EQ(t->backup, std::nullopt);
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, *t);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *t);
      continue;
    }
    ASSERT_FALSE(t);
    std::string m = t.error().text();
    EXPECT_EQ(m.substr(0, m.rfind(" at line ")), c.want);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), m);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
  }
}

TEST(SecretText, DebugTextHidesTheSecret) {
  Login l{"ann", SecretText("hunter2"), SecretText("spare")};
  const std::string d = cj::debug_text(l);
  EXPECT_EQ(d, R"(Login { user: "ann", password: [secret], backup: Some([secret]) })");
  EXPECT_EQ(d.find("hunter2"), std::string::npos);
  EXPECT_EQ(cj::debug_text(SecretText()), "[secret]");
}

// The watch tests use to follow a password: every value holding the text
// counts while it lives, and each end of one (dropped, cleared, overwritten)
// is seen wiped.
TEST(SecretWatch, FollowsEveryCopyOfTheTextToItsWipe) {
  using Count = std::pair<std::size_t, std::size_t>;  // (held, wiped)
  auto now = [] {
    const auto c = secret_watch::count();
    return Count{c.held, c.wiped};
  };
  secret_watch::start("pw-4d1c");
  {
    SecretText a("pw-4d1c");
    SecretText b = a;
    SecretText other("pw-4d1");
    EXPECT_EQ(now(), (Count{2, 0}));
    SecretText moved = std::move(a);  // the same buffer, not a copy
    EXPECT_EQ(now(), (Count{2, 0}));
  }
  EXPECT_EQ(now(), (Count{0, 2}));
  SecretText c("pw-4d1c");
  c.clear();
  EXPECT_EQ(now(), (Count{0, 3}));
  c.assign("pw-4d1c");  // into the kept buffer
  EXPECT_EQ(now(), (Count{1, 3}));
  c.assign("pw");
  EXPECT_EQ(now(), (Count{0, 4}));
  c.assign("a longer text than the password");
  c.assign("pw-4d1c");
  EXPECT_EQ(now(), (Count{1, 4}));
  c = SecretText("x");
  EXPECT_EQ(now(), (Count{0, 5}));
  secret_watch::stop();
  SecretText after("pw-4d1c");
  EXPECT_EQ(now(), (Count{0, 5}));
}

}  // namespace
}  // namespace orvel_core
