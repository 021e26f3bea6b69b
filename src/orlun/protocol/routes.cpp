#include "orlun/protocol/routes.hpp"

#include "orlun/protocol/names.hpp"

namespace orlun::protocol::routes {

namespace {
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!lower_or_digit(label.front()) || !lower_or_digit(label.back())) return false;
  for (char c : label)
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

bool valid_route_name(std::string_view name) { return name == "@" || valid_label(name); }

orvel_core::Result<void, std::string> Route::validate(const Route& route, std::string_view name) {
  if (!valid_route_name(name)) return orvel_core::Err("invalid route name '" + std::string(name) + "'");
  if (!names::parse_target(route.target))
    return orvel_core::Err("invalid target '" + route.target + "' for route '" + std::string(name) +
                           "': use host:port");
  return {};
}

}  // namespace orlun::protocol::routes
