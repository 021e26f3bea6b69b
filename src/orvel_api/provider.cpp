#include "orvel_api/provider.hpp"

#include "orvel_core/json/writer.hpp"

namespace orvel_api::provider {

void json_debug(std::string& out, const StatusCounts& c) {
  out += '{';
  bool first = true;
  for (const auto& [status, count] : c.counts) {
    if (!first) out += ", ";
    first = false;
    orvel_core::json::append_u64(out, status);
    out += ": ";
    orvel_core::json::append_u64(out, count);
  }
  out += '}';
}

}  // namespace orvel_api::provider
