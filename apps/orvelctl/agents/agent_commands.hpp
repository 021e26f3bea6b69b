#pragma once

// The commands that manage the agents of a profile's service (list, allow
// or withdraw a right, forget a client), describe the service's controls
// from the built-in tool catalog, and call one of its tools the way an agent
// does, through a child "mcp --client orvelctl" of this same program.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"

namespace orvelctl::agents {

using Words = std::span<const std::string_view>;
using Outcome = orvel_core::Result<void, std::string>;
using Catalog = std::vector<orvel_core::json::Value>;

// Where the commands read and write besides the service: the person's
// terminal (prompts on err, answers and tool input on in), the tool catalog
// and the program started for a tool call.
struct Context {
  std::ostream* out = nullptr;
  std::istream* in = nullptr;
  std::ostream* err = nullptr;
  bool terminal = false;  // standard input is a terminal
  Catalog catalog;
  std::filesystem::path program;  // this program's own executable
};
// The process's own standard streams, the built-in catalog and this
// executable.
Context standard(std::ostream& out);

// Whether the words are one of this family's command lines.
bool handles(Words words);
Outcome run(const std::filesystem::path& profile, Words words, std::ostream& out);
Outcome run(const std::filesystem::path& profile, Words words, Context& context);

Outcome help(const std::optional<std::string_view>& group, bool json, Context& context);
// A person at the terminal typing CLIENT again to give it RIGHT.
Outcome confirm(std::string_view client, std::string_view right, Context& context);
Outcome call_tool(const std::filesystem::path& profile, std::string_view name,
                  const std::optional<std::string_view>& input, Context& context);

// Whether a JSON schema marks, anywhere inside, a value that can carry a
// credential.
bool schema_secret(const orvel_core::json::Value& schema);
// The argument words of an input schema: "name:type[ required]", by name.
std::vector<std::string> arguments(const orvel_core::json::Value& schema);

}  // namespace orvelctl::agents
