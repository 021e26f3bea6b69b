#pragma once

// The command-word table: one row per form a command line can take, with what
// the entry and the engine's start need to know of it before it runs, and
// what carries it out. The entry's own commands and the engine-driving ones
// list their rows beside their handlers (entry.cpp, engine_words.cpp); the
// table takes them in after the rows that only classify words.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"

namespace orvelctl::engine {
struct Call;
}  // namespace orvelctl::engine

namespace orvelctl::command_words {

using Words = std::span<const std::string_view>;

enum class Count { Exactly, AtLeast };

// What the engine started for the command is told at its start.
struct Engine {
  bool background = false;  // runs on past its first answers
  bool prefetch = false;    // fetches ahead of what it shows
};

using Outcome = orvel_core::Result<void, std::string>;

// What carries a form out. The rows of the service, the agent clients and the
// account families name no handler: those families recognise their words
// themselves.
struct Run {
  enum class By : std::uint8_t { Elsewhere, Entry, Engine };
  By by = By::Elsewhere;
  // By::Entry: the entry runs it on the profile folder.
  Outcome (*entry)(const std::filesystem::path& dir, Words words, std::ostream& out) = nullptr;
  // By::Engine: the handler once the engine is ready; null where the engine
  // session runs the form itself (its measurements), where another routine
  // takes it, or where its command is not built, so that it ends with the
  // usage text.
  Outcome (*engine)(engine::Call& call) = nullptr;
  bool timed = false;  // an engine form that may end in "--timing"
};

struct Row {
  std::vector<std::string_view> words;  // the leading words in their positions; "*" is any one word
  Count count;
  std::size_t n;                        // how many words the form takes, or at least
  int level;                            // credential store: 0 not at all, 1 read, 2 read and write
  bool destructive;                     // must end in --confirm
  bool (*when)(Words) = nullptr;        // a further condition on the words
  Engine engine = {};
  Run run = {};

  bool matches(Words w) const;
};

// In matching order: a command line's credential level and destructive mark
// are those of the first row it matches, and its handler that of the first
// row of its family it matches.
const std::vector<Row>& rows();

// The first row `words` match; null when none does.
const Row* find(Words words);

// The first row carried out `by` that `words` match; null when none does.
const Row* find(Words words, Run::By by);

// The rows of the commands the entry runs itself (entry.cpp) and of the
// engine-driving commands (engine_words.cpp). A row that names the same form
// as a row of the table adds its handler to that row; the others come after
// every classifying row, at the credential level of a form the table does
// not name.
std::vector<Row> entry_rows();
std::vector<Row> engine_rows();

// The level and mark of a form the table does not name.
inline constexpr int kUnnamedLevel = 1;

// How far the command may use the credential store (1 when no row names it).
// Commands above 0 are kept off a copied profile folder.
int credential_level(Words words);

// The engine options of every row `words` match, together.
Engine engine_options(Words words);

// Whether the words name a destructive command, which must end in --confirm.
bool destructive(Words words);

}  // namespace orvelctl::command_words
