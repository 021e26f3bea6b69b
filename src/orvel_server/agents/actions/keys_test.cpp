#include "orvel_server/agents/actions/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_server::agents::actions {
namespace {

constexpr std::string_view kLabel = "Action 2 (\"Triage\")";

std::string accepted(std::string_view text, const std::vector<KeyHolder>& earlier = {}) {
  auto r = check_key(kLabel, text, earlier);
  return r ? *r : "refused: " + r.error();
}

std::string refused(std::string_view text, const std::vector<KeyHolder>& earlier = {}) {
  auto r = check_key(kLabel, text, earlier);
  return r ? "accepted: " + *r : r.error();
}

TEST(ActionKeys, NormalForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"T", "t"},
      {" t ", "t"},
      {"t", "t"},
      {"w", "w"},
      {"7", "7"},
      {"0", "0"},
      {"Shift+T", "shift+t"},
      {"⇧t", "shift+t"},
      {"shift+t", "shift+t"},
      {"⌘⇧t", "cmd+shift+t"},
      {"⇧⌘T", "cmd+shift+t"},
      {"shift+cmd+t", "cmd+shift+t"},
      {"command + shift + T", "cmd+shift+t"},
      {"cmd+shift+t", "cmd+shift+t"},
      {"cmd+shift+9", "cmd+shift+9"},
      {"ctrl+shift+t", "cmd+shift+t"},
      {"Control + Shift + T", "cmd+shift+t"},
      {"shift+ctrl+9", "cmd+shift+9"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(accepted(text), want) << text;
  // Lower-casing is Unicode's: the Kelvin sign is K, and K is taken.
  EXPECT_EQ(refused("\u212a"), std::string(kLabel) + ": K is Tovra's own key for Previous.");
}

TEST(ActionKeys, MalformedKeys) {
  const std::string malformed = std::string(kLabel) +
                                ": An action's key is a letter or digit, alone or with Shift or Ctrl+Shift (\"t\", \"shift+t\", "
                                "\"ctrl+shift+t\").";
  for (std::string_view text : {"", " ", "+", "shift+", "tt", "é", "alt+t", "shift+shift+t",
                                "cmd+command+shift+t", "ctrl+cmd+shift+t", "⇧⇧t", "\u0130", "t+shift", "shift+-"}) {
    EXPECT_EQ(refused(text), malformed) << text;
  }
}

TEST(ActionKeys, CommandWithoutShift) {
  const std::string want = std::string(kLabel) + ": Ctrl with a key is the menus'; use Ctrl+Shift, Shift or the key alone.";
  for (std::string_view text : {"cmd+t", "⌘T", "command+4", " Command+z", "ctrl+t", "Control+4"}) EXPECT_EQ(refused(text), want) << text;
}

TEST(ActionKeys, TheApplicationsOwnKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"r", "R is Tovra's own key for Reply."},
      {"R", "R is Tovra's own key for Reply."},
      {"2", "2 is Tovra's own key for a short reply."},
      {"g", "G is Tovra's own key for going to a place (G then a letter)."},
      {"shift+n", "Shift+N is Tovra's own key for the first new message."},
      {"⇧C", "Shift+C is Tovra's own key for copying the sender's address."},
      {"cmd+shift+4", "Ctrl+Shift+4 is Tovra's own key for the computer's screenshots."},
      {"⌘⇧Z", "Ctrl+Shift+Z is Tovra's own key for Redo."},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(refused(text), std::string(kLabel) + ": " + std::string(want));
  // Free beside them.
  for (std::string_view text : {"shift+t", "shift+a", "cmd+shift+a", "4", "9"}) EXPECT_NE(accepted(text).rfind("refused", 0), 0u) << text;
}

TEST(ActionKeys, AKeyAnEarlierActionHas) {
  const std::vector<KeyHolder> earlier{{"w", "Archive"}, {"shift+t", " To \"do\"\n"}};
  EXPECT_EQ(refused("W", earlier), std::string(kLabel) + ": W is already the key for \"Archive\".");
  // Compared in normal form only; the name as stored, escaped.
  EXPECT_EQ(refused("⇧T", earlier), std::string(kLabel) + ": Shift+T is already the key for \" To \\\"do\\\"\\n\".");
  EXPECT_EQ(accepted("cmd+shift+t", earlier), "cmd+shift+t");
  EXPECT_EQ(accepted("t", earlier), "t");
}

TEST(ActionKeys, Splitting) {
  EXPECT_EQ(key_of(" cmd + shift+ t"), (std::vector<std::string>{"cmd", "shift", "t"}));
  EXPECT_EQ(key_of("++a+\u3000+"), std::vector<std::string>{"a"});
  EXPECT_TRUE(key_of("").empty());
  EXPECT_TRUE(key_of(" + ").empty());
}

TEST(ActionKeys, Shown) {
  EXPECT_EQ(shown("t"), "T");
  EXPECT_EQ(shown("shift+t"), "Shift+T");
  EXPECT_EQ(shown("cmd+shift+t"), "Ctrl+Shift+T");
  EXPECT_EQ(shown("cmd+shift+3"), "Ctrl+Shift+3");
}

}  // namespace
}  // namespace orvel_server::agents::actions
