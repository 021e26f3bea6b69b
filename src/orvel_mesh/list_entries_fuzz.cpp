// Fuzzes the readers of the membership list's entry bodies and tombstones,
// and the name and address rules on raw text. Never crash; a body read writes
// back to compact text that reads as the same body and writes the same bytes
// again; the rules answer on whatever was read; a cleaned name always passes
// the name rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/list.hpp"

namespace {

namespace json = orvel_core::json;
namespace list = orvel_mesh::list;

void require(bool ok) {
  if (!ok) std::abort();
}

template <class Body, class Rule>
void round_trip(std::string_view in, Rule rule) {
  auto body = json::from_bytes<Body>(in);
  if (!body) return;
  const std::string text = json::to_text(*body);
  auto again = json::from_bytes<Body>(text);
  require(again.has_value() && *again == *body);
  require(json::to_text(*again) == text);
  (void)rule(*body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  round_trip<list::ServerBody>(in, [](const list::ServerBody& b) {
    return list::name_ok(b.name) && list::is_server_id(b.added_by);
  });
  round_trip<list::DeviceBody>(in, [](const list::DeviceBody& b) { return list::device_body_ok(b); });
  round_trip<list::FactsBody>(in, [](const list::FactsBody& b) { return list::facts_body_ok(b); });
  round_trip<list::RemovalBody>(in, [](const list::RemovalBody& b) {
    const auto kept = list::normalized_keep(b.keep);
    for (std::size_t i = 1; i < kept.size(); ++i) require(kept[i - 1] < kept[i]);
    const list::RemovalBody pair[] = {b, b};
    require(list::common_keep(pair) == list::keep_set(b));
    return list::removal_body_ok(b);
  });
  round_trip<list::PreferBody>(in, [](const list::PreferBody& b) { return list::prefer_body_ok(b); });
  round_trip<list::Tombstone>(in, [](const list::Tombstone& t) {
    require(list::tombstone_ok({list::device_id(t.key), t.key}));
    return list::tombstone_ok(t);
  });
  require(list::name_ok(list::clean_name(in)));
  if (list::name_ok(in)) require(list::clean_name(in).size() <= in.size());
  (void)list::address_ok(in);
  return 0;
}
