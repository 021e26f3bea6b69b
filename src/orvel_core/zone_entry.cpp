// The zone module's one exported function: the table of what it does, over
// the date library's database of the system's zone files. The module is built
// with hidden symbols, so this is all the program sees of it.

#include <chrono>

#include <date/tz.h>

#include "orvel_core/zone_module.hpp"

namespace orvel_core::time::zones {
namespace {

const date::time_zone* locate(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (...) {
    // Unknown name or no readable zone database.
    return nullptr;
  }
}

const date::time_zone* current() {
  try {
    return date::current_zone();
  } catch (...) {
    return nullptr;
  }
}

std::string_view name(const date::time_zone* zone) { return zone->name(); }

Span span(const date::sys_info& info) {
  return Span{info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(),
              static_cast<int32_t>(info.offset.count())};
}

bool at_instant(const date::time_zone* zone, int64_t seconds, Span* out) {
  try {
    *out = span(zone->get_info(date::sys_seconds{std::chrono::seconds{seconds}}));
    return true;
  } catch (...) {
    return false;
  }
}

bool at_wall(const date::time_zone* zone, int64_t local_s, Wall* out) {
  try {
    const auto info = zone->get_info(date::local_seconds{std::chrono::seconds{local_s}});
    switch (info.result) {
      case date::local_info::unique:
        out->kind = Wall::Kind::Unique;
        break;
      case date::local_info::nonexistent:
        out->kind = Wall::Kind::Gap;
        break;
      case date::local_info::ambiguous:
        out->kind = Wall::Kind::Fold;
        break;
      default:
        return false;
    }
    out->first = span(info.first);
    out->second = span(info.second);
    return true;
  } catch (...) {
    return false;
  }
}

Operations make_operations() {
  Operations ops;
  ops.locate = &locate;
  ops.current = &current;
  ops.name = &name;
  ops.at_instant = &at_instant;
  ops.at_wall = &at_wall;
  return ops;
}

const Operations kOperations = make_operations();

}  // namespace
}  // namespace orvel_core::time::zones

extern "C" __attribute__((visibility("default"))) const orvel_core::time::zones::Operations* orvel_zone_operations() {
  return &orvel_core::time::zones::kOperations;
}
