// The program's side of the zone module: loading it from the program's own
// folder on first use.

#include "orvel_core/zone_module.hpp"

#include <cstdio>

#include "orvel_core/module.hpp"

namespace orvel_core::time::zones {

Loaded load(const std::filesystem::path& folder) {
  return orvel_core::module::load<Operations>(folder / kModuleFile, kEntryName);
}

const Operations* operations() {
  static const Loaded loaded = [] {
    Loaded l = orvel_core::module::load_beside_program<Operations>(kModuleFile, kEntryName);
    if (!l.operations) std::fprintf(stderr, "orvelctl: time zones are not available: %s\n", l.failure.c_str());
    return l;
  }();
  return loaded.operations;
}

}  // namespace orvel_core::time::zones
