#pragma once

// The conversations a pressed action was pressed on, as one Markdown text:
// what "Copy as Markdown" puts on the clipboard and what every other action
// is given. Built from the reading tool's answers for whole conversations.

#include <string>
#include <vector>

#include "orvel_core/json/value.hpp"

namespace orvel_server::agents::actions {

// The conversations, each the structured answer of "read_conversation", in
// the order they were pressed. Reads the local clock once; never fails.
std::string markdown(const std::vector<orvel_core::json::Value>& conversations);

// A person's shown name: the name when there is one, else the address.
std::string who(const orvel_core::json::Value& person);

// An attachment's shown file name, without control characters and
// invisible direction marks.
std::string file_name(const orvel_core::json::Value& attachment);

}  // namespace orvel_server::agents::actions
