// Which command lines are engine-driving commands.

#include "orvelctl/engine_words.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orvelctl::engine {
namespace {

bool accepts(const std::vector<std::string_view>& words) {
  return handles(words);
}

TEST(EngineWords, HandlesTheEngineFormsOnly) {
  struct Case {
    std::vector<std::string_view> words;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, false},
      // --timing ends only the timed sync forms
      {{"view", "--timing"}, false},
      {{"show", "T", "--hydrate", "--timing"}, false},
      {{"sync", "--all", "--until-caught-up", "--timing"}, true},
      {{"sync", "A", "--once", "--timing"}, true},
      {{"sync", "A", "--once", "--pages", "5", "--timing"}, true},
      {{"sync", "A", "--until-caught-up", "--pages", "5", "--timing"}, false},
      {{"sync", "A", "--timing"}, false},
      {{"sync", "--timing"}, false},
      {{"sync", "--all", "--timing"}, false},
      {{"sync", "--all", "--measure-view", "--timing"}, false},
      // sync without timing
      {{"sync", "--all"}, true},
      {{"sync", "--all", "--measure-view"}, true},
      {{"sync", "A", "--measure-view"}, false},
      {{"sync", "A", "--once"}, true},
      {{"sync", "A", "--until-caught-up"}, true},
      {{"sync", "A", "--once", "--pages", "3"}, true},
      {{"sync", "A", "--once", "--pages"}, false},
      {{"sync", "--once"}, false},  // the store's own sync
      {{"sync"}, false},
      // any number of further words
      {{"months"}, true},
      {{"mail"}, true},
      {{"view", "--preset", "column"}, true},
      {{"directory"}, true},
      {{"earlier-timing", "x"}, true},
      {{"google-client"}, true},
      {{"mail", "no-such-word"}, true},
      {{"delivery-check"}, true},
      {{"delivery-check", "A"}, true},
      {{"delivery-check", "--identities"}, true},
      // the session's own measurements
      {{"perf"}, true},
      {{"launch", "--idle-s", "5"}, true},
      {{"app-launch"}, true},
      {{"eta-follow", "x"}, true},
      {{"scale-measure"}, true},
      // counted forms
      {{"read-timing"}, false},
      {{"read-timing", "N"}, true},
      {{"preview-timing", "I", "--cancel"}, true},
      {{"stack-preview"}, false},
      {{"discover-account"}, false},
      {{"discover-account", "a@b"}, true},
      {{"discover-account", "a@b", "c"}, false},
      {{"read-close-check", "A"}, false},
      {{"read-close-check", "A", "T"}, true},
      {{"labels", "A"}, false},
      {{"labels", "A", "--safe"}, true},
      {{"labels", "A", "--safe", "x"}, false},
      {{"show", "T", "--hydrate"}, true},
      {{"show", "T", "--hydrate", "--safe", "--limit", "3"}, true},
      {{"show", "T"}, false},
      {{"probe", "T", "--direct", "--expect"}, false},
      {{"probe", "T", "--direct", "--expect", "unread=true"}, true},
      // account commands
      {{"account", "adopt"}, true},
      {{"account", "adopt", "X"}, false},
      {{"account", "adopt-now", "X"}, true},
      {{"account", "password", "X"}, true},
      {{"account", "password"}, false},
      {{"account", "read-only", "X"}, true},
      {{"account", "remove", "X"}, true},
      {{"account", "remove", "X", "Y"}, false},
      {{"account", "rename", "X", "New name"}, true},
      {{"account", "rename", "X"}, false},
      {{"account", "old-grant", "X", "keep"}, true},
      {{"account", "old-grant", "X", "revoke"}, true},
      {{"account", "old-grant", "X", "drop"}, false},
      {{"account", "authorize", "X"}, true},
      {{"account", "authorize"}, false},
      {{"account", "identity", "X", "--address", "a@b"}, true},
      {{"account", "move-client", "X"}, true},
      {{"account", "add", "imap"}, true},
      {{"account", "add", "google", "--name", "N"}, true},
      {{"account", "add", "microsoft"}, true},
      {{"account", "add", "pop"}, false},
      {{"account", "test", "imap"}, true},
      {{"account", "test", "microsoft"}, false},
      {{"account", "test-add", "imap"}, true},
      {{"account", "test-discard", "imap"}, true},
      {{"account", "test-add", "google"}, false},
      {{"account", "cancel-check", "google"}, true},
      {{"account", "cancel-check", "imap"}, false},
      {{"account", "list"}, false},
      {{"account"}, false},
      // the front end's own commands
      {{"stats"}, false},
      {{"list", "--scope", "x"}, false},
      {{"search", "x", "--offline"}, false},
      {{"act", "archive", "t", "--offline"}, false},
      {{"demo", "init"}, false},
      {{"Directory"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto w : c.words) shown += std::string(w) + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(accepts(c.words), c.want);
  }
}

TEST(EngineWords, EveryMailSendingWordIsAnEngineCommand) {
  const auto words = sending_words();
  EXPECT_EQ(words.size(), 45u);
  EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), words.size());
  for (auto w : words) {
    SCOPED_TRACE(w);
    EXPECT_TRUE(accepts({"mail", w}));
  }
}

}  // namespace
}  // namespace orvelctl::engine
