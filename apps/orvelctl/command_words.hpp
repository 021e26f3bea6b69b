#pragma once

// The command-word table: one row per form a command line can take, with what
// the entry and the engine's start need to know of it before it runs.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace orvelctl::command_words {

using Words = std::span<const std::string_view>;

enum class Count { Exactly, AtLeast };

// What the engine started for the command is told at its start.
struct Engine {
  bool background = false;  // runs on past its first answers
  bool prefetch = false;    // fetches ahead of what it shows
};

struct Row {
  std::vector<std::string_view> words;  // the leading words in their positions; "*" is any one word
  Count count;
  std::size_t n;                        // how many words the form takes, or at least
  int level;                            // credential store: 0 not at all, 1 read, 2 read and write
  bool destructive;                     // must end in --confirm
  bool (*when)(Words) = nullptr;        // a further condition on the words
  Engine engine = {};

  bool matches(Words w) const;
};

// In matching order: a command line is the first row it matches.
const std::vector<Row>& rows();

// The first row `words` match; null when none does.
const Row* find(Words words);

// How far the command may use the credential store (1 when no row names it).
// Commands above 0 are kept off a copied profile folder.
int credential_level(Words words);

// The engine options of every row `words` match, together.
Engine engine_options(Words words);

// Whether the words name a destructive command, which must end in --confirm.
bool destructive(Words words);

}  // namespace orvelctl::command_words
