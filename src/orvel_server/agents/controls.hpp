#pragma once

// The row tables of the agent control table, one source per kind of
// control, and the small helpers the tables are written with.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_server/agents/tools.hpp"

namespace orvel_server::agents {

namespace controls {

// A row as the tables write it: properties as JSON text and the required
// names separated by single spaces.
struct Row {
  std::string_view group;
  std::string_view name;
  Tier tier;
  bool destructive;
  std::string_view properties;
  std::string_view required;
  std::string_view description;
};
std::vector<catalog::Spec> rows(std::span<const Row> table);

// The value of fixed JSON text of the program.
orvel_core::json::Value fixed(std::string_view text);
// The object with the member set, replacing any member of that name.
orvel_core::json::Value with(const orvel_core::json::Value& object, std::string_view key,
                             orvel_core::json::Value value);
// The text a tool's arguments give under `key`: empty, or none, when it is
// missing or not text.
std::string text_of(const orvel_core::json::Value& arguments, std::string_view key);
std::optional<std::string> optional_text(const orvel_core::json::Value& arguments, std::string_view key);

}  // namespace controls

// The row sources, in the order the control table appends them.
namespace preference_controls {
std::vector<catalog::Spec> commands();
// The colour map of one mode ("light" or "dark") in the theme a person or an
// agent installs: up to every token, each a colour text.
orvel_core::json::Value theme_file_schema(std::string_view mode);
}
namespace setup_controls {
std::vector<catalog::Spec> commands();
// The schema of a whole rule as the rule controls take it: every member
// required, conditions tagged by "is" and actions by "do". A fresh value
// each call.
orvel_core::json::Value rule();
// The schema of a rule's id.
orvel_core::json::Value rule_id();
// The input schema of a control that takes a whole rule: `rule` alone,
// required.
orvel_core::json::Value rule_args();
}
namespace account_controls {
std::vector<catalog::Spec> commands();
}
namespace mail_controls {
std::vector<catalog::Spec> commands();
}
namespace compose {
std::vector<catalog::Spec> commands();
}
namespace messages {
std::vector<catalog::Spec> commands();
}

}  // namespace orvel_server::agents
