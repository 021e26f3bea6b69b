#pragma once

// What a label command asks of the provider, and what the provider did: the
// change is made on the server first and recorded here only once accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "orvel_store/labels.hpp"

namespace orvel_engine::worker::labels {

struct LabelJob {
  struct Create {
    std::string name;
  };
  struct Rename {
    std::string label;
    std::string name;      // its current name
    std::string new_name;
    std::vector<std::tuple<std::string, std::string, std::string>> nested;  // (id, name, new name)
  };
  struct Delete {
    std::string label;
    std::string name;
  };
  struct Undo {
    std::vector<orvel_store::labels::LabelChange> changes;  // newest first
    std::int64_t group = 0;
  };
  std::variant<Create, Rename, Delete, Undo> v;
};

// The server accepted the job; `label` is the label's id there (for a
// create, the id the server gave the new label).
struct LabelDone {
  std::string label;
};

// The label name rule: white space trimmed at both ends, then 1 to 225
// bytes without control characters; with `create`, not beginning or ending
// with "/". None when the name fails it.
std::optional<std::string> checked_name(std::string_view name, bool create);

}  // namespace orvel_engine::worker::labels
