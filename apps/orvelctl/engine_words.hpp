#pragma once

// Which command lines run the engine in this process, and where each one goes
// once the engine is ready.

#include <filesystem>
#include <span>
#include <string_view>

#include "orvelctl/engine_session.hpp"

namespace orvelctl::engine {

class Client;

// Whether `words` (the global options removed) are an engine-driving command.
// Looks only at the words.
bool handles(std::span<const std::string_view> words);

// What the pre-scan of dispatch found among the words.
struct Flags {
  bool timing = false;   // "--timing" ended a sync command (and was dropped)
  bool preview = false;  // some word is "--preview"
  bool hydrate = false;  // some word is "--hydrate"
};

// One engine-driving command as its handler gets it.
struct Call {
  Client& client;
  Words words;  // all the words, the first included
  const std::filesystem::path& profile;
  Flags flags;
};

// Runs the handler of the first form that matches `words`; the usage text when
// there are no words or no handler takes them.
Outcome dispatch(Client& client, Words words, const std::filesystem::path& profile);

// The mail words that go to the sending routine.
std::span<const std::string_view> sending_words();

}  // namespace orvelctl::engine
