#pragma once

// The keys a person gives their actions: free text such as "shift+t" or
// "⇧⌘T" or "ctrl+shift+t" brought to one normal form ("t", "shift+t" or
// "cmd+shift+t", Ctrl and ⌘ being one modifier),
// refused when the application uses the key itself or another action
// already has it.

#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"

namespace orvel_server::agents::actions {

// An action accepted earlier in the same list that has a key.
struct KeyHolder {
  std::string key;   // normal form
  std::string name;  // the action's name as stored
};

// The text split at every "+", each piece trimmed of white space, the empty
// pieces dropped.
std::vector<std::string> key_of(std::string_view text);

// A normal-form key as the menus print it: "T", "Shift+T", "Ctrl+Shift+T".
std::string shown(std::string_view key);

// The normal form of `text`, or the message that refuses it, which begins
// with `label`.
orvel_core::Result<std::string, std::string> check_key(std::string_view label, std::string_view text,
                                                        const std::vector<KeyHolder>& earlier);

}  // namespace orvel_server::agents::actions
