#pragma once

// The agent tool catalog: the definitions an agent is offered in the MCP
// tools/list answer, and the control table whose rows become most of them.
// All of it is fixed data of the program; it needs no profile and no service,
// so the command line's help and the MCP endpoint share it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/tier.hpp"

namespace orvel_server::agents {

namespace catalog {

// One control row. The texts are the program's own fixed strings; rows never
// change once the table is built.
struct Spec {
  orvel_core::json::Value schema;  // made by object(), so it always has "required"
  std::string_view group;
  std::string_view name;
  std::string_view description;
  Tier tier = Tier::Read;
  bool destructive = false;  // the definition then requires confirm: true
};

// {"type":"object","properties":properties,"required":[...],"additionalProperties":false}.
orvel_core::json::Value object(const orvel_core::json::Value& properties,
                               const std::vector<std::string_view>& required);

// The control table, built once on first use (thread-safe) and shared
// read-only afterwards.
const std::vector<Spec>& commands();

// The tool definition of a row; the row itself is left unchanged.
orvel_core::json::Value definition(const Spec& row);

// The catalog's own rows, appended last to the table.
std::vector<Spec> additional();

}  // namespace catalog

namespace tools {

// Every tool definition an agent is offered, in catalog order; a fresh list
// on every call.
std::vector<orvel_core::json::Value> list();

// Whether the arguments fit the input schema the list offers for the named
// tool: a tool holds its callers to the schema it publishes. A name the list
// does not offer fits anything.
bool fits(std::string_view name, const orvel_core::json::Value& arguments);

// The input schema of the two search tools.
orvel_core::json::Value search_schema(std::uint64_t max_limit, std::uint64_t default_limit);

// A reading tool's definition: read-only and closed-world.
orvel_core::json::Value reading(std::string_view name, std::string_view title, std::string_view description,
                                const orvel_core::json::Value& schema);

}  // namespace tools

}  // namespace orvel_server::agents
