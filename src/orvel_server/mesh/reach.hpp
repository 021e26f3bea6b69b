#pragma once

// What this computer is, as the mesh tells the others: its name, the
// machine it runs on and whether it is a portable one. Read once when the
// service starts; blocking file reads, any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "orvel_mesh/list/entries.hpp"

namespace orvel_server::mesh::reach {

struct Computer {
  std::string name;                    // cleaned for display
  std::optional<std::string> machine;  // none when unreadable or shorter than 16 characters
  orvel_mesh::list::Kind kind = orvel_mesh::list::Kind::Desktop;
};

// The facts under `root` ("/" on a real computer): the name in
// etc/hostname (empty when unreadable), the machine identifier in
// etc/machine-id with white space trimmed, and portable when a battery
// (sys/class/power_supply/BAT0 or BAT1) exists. The name is given as read;
// the core cleans it.
Computer computer(const std::filesystem::path& root = "/");

}  // namespace orvel_server::mesh::reach
