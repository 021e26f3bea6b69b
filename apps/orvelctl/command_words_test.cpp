// Every command of the usage text has a row of the command-word table, and
// no form has two.

#include "orvelctl/command_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvelctl/usage.hpp"

namespace orvelctl::command_words {
namespace {

// The alternatives of the usage text's command lines: split at " | " outside
// brackets and parentheses, each as its words.
std::vector<std::vector<std::string>> usage_commands() {
  std::vector<std::vector<std::string>> out;
  std::string_view text = kUsage;
  text.remove_prefix(text.find('\n') + 1);  // the "usage:" line names no command
  std::vector<std::string> words;
  std::string word;
  int depth = 0;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(word);
    word.clear();
  };
  auto end_command = [&] {
    end_word();
    if (!words.empty()) out.push_back(words);
    words.clear();
  };
  for (char c : text) {
    if (c == '[' || c == '(') ++depth;
    if (c == ']' || c == ')') --depth;
    if (c == '\n') {
      end_command();
    } else if (c == ' ') {
      end_word();
    } else if (c == '|' && depth == 0 && word.empty()) {
      end_command();
    } else {
      word += c;
    }
  }
  end_command();
  return out;
}

std::vector<std::string> alternatives(const std::string& word) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t bar; (bar = word.find('|', start)) != std::string::npos; start = bar + 1)
    out.push_back(word.substr(start, bar - start));
  out.push_back(word.substr(start));
  return out;
}

bool has_row(std::string_view first, std::string_view second) {
  for (const auto& row : rows()) {
    if (row.words.empty() || row.words[0] != first) continue;
    if (second.empty() || (row.words.size() >= 2 && row.words[1] == second)) return true;
  }
  return false;
}

TEST(CommandWords, EveryUsageCommandHasARow) {
  const auto commands = usage_commands();
  ASSERT_GT(commands.size(), 60u);
  for (const auto& words : commands) {
    SCOPED_TRACE(words[0]);
    ASSERT_NE(words[0].front(), '-');
    // The mail and account commands are told apart by their second word.
    if ((words[0] == "mail" || words[0] == "account") && words.size() >= 2) {
      for (const auto& second : alternatives(words[1])) {
        SCOPED_TRACE(second);
        EXPECT_TRUE(has_row(words[0], second));
      }
    } else {
      EXPECT_TRUE(has_row(words[0], ""));
    }
  }
}

TEST(CommandWords, NoFormHasTwoRows) {
  const auto& all = rows();
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const auto& a = all[i];
      const auto& b = all[j];
      const bool same = a.words == b.words && a.count == b.count && a.n == b.n && a.when == b.when;
      std::string shown;
      for (auto w : a.words) shown += std::string(w) + " ";
      EXPECT_FALSE(same) << shown;
    }
  }
}

TEST(CommandWords, RowsReadTheirForms) {
  struct Case {
    std::vector<std::string_view> words;
    int level;
    bool destructive;
    bool background;
  };
  const std::vector<Case> cases = {
      {{"account", "remove", "A", "--confirm"}, 2, true, false},
      {{"account", "list"}, 0, false, false},
      {{"remote", "off"}, 0, true, false},
      {{"remote", "off", "x"}, 1, true, false},
      {{"password", "--new"}, 0, true, false},
      {{"password", "--show"}, 0, false, false},
      {{"mail", "identities", "A", "--refresh"}, 1, false, false},
      {{"mail", "identities", "A"}, 0, false, false},
      {{"mail", "act", "A", "T", "S", "trash"}, 1, true, false},
      {{"mail", "send-follow", "OP"}, 1, false, true},
      {{"launch", "--idle-s", "5"}, 1, false, true},
      {{"launch"}, 1, false, false},
      {{"view", "--preset", "column"}, 0, false, false},
      {{"nothing-of-the-kind"}, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.words.empty() ? "" : c.words[0]));
    EXPECT_EQ(credential_level(c.words), c.level);
    EXPECT_EQ(destructive(c.words), c.destructive);
    EXPECT_EQ(engine_options(c.words).background, c.background);
  }
}

}  // namespace
}  // namespace orvelctl::command_words
