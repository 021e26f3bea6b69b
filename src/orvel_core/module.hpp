#pragma once

// The shared modules built beside the programs (the zone database, D-Bus):
// each is loaded from the running program's own folder on first use and shows
// the program one exported function, which answers a table of operations
// (`Ops`, with `version` and `size` fields defaulted to the program's own).

#include <filesystem>
#include <string>

namespace orvel_core::module {

// A module as loaded: its operations, or why there are none.
template <class Ops>
struct Loaded {
  const Ops* operations = nullptr;
  std::string failure;
};

// The running program's own folder; empty, with `failure` saying why, when it
// cannot be told.
std::filesystem::path program_folder(std::string& failure);

// The exported function `entry` of the module `file`, loaded whole; null,
// with `failure` saying why (naming the file), when it cannot be. Never
// closed: a module stays to the end of the process, as a linked library
// would. A path with a slash is opened as it is, never searched for.
void* open(const std::filesystem::path& file, const char* entry, std::string& failure);

// The module `file` and the table its function `entry` (a `const Ops* (*)()`)
// answers, when that table has the version and size of the program's own.
// Loading the same file again gives the same table.
template <class Ops>
Loaded<Ops> load(const std::filesystem::path& file, const char* entry) {
  Loaded<Ops> l;
  void* found = open(file, entry, l.failure);
  if (!found) return l;
  const Ops* ops = reinterpret_cast<const Ops* (*)()>(found)();
  if (!ops || ops->version != Ops{}.version || ops->size != sizeof(Ops)) {
    l.failure = file.string() + ": built for another version of the program";
    return l;
  }
  l.operations = ops;
  return l;
}

// The module named `file` in the running program's own folder, as load.
template <class Ops>
Loaded<Ops> load_beside_program(const char* file, const char* entry) {
  std::string failure;
  const auto folder = program_folder(failure);
  if (folder.empty()) return Loaded<Ops>{nullptr, std::move(failure)};
  return load<Ops>(folder / file, entry);
}

}  // namespace orvel_core::module
