#pragma once

// One send-as identity as Gmail's settings list it, and that list. An item
// of the wrong shape is left out of the list; the others still read.

#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_core/result.hpp"
#include "source_gmail/answers_records.hpp"

namespace source_gmail {

// Fields in this order; the order is that of the array form.
struct Item {
  std::string send_as_email;
  std::string display_name;
  bool is_default = false;
  bool is_primary = false;
  std::optional<std::string> verification_status;
  std::string signature;
  bool operator==(const Item&) const = default;
};

// The item a JSON object or array stands for, or the text of its failure.
orvel_core::Result<Item, std::string_view> item_of(const orvel_core::json::Value& v);

template <class Src>
bool json_read(Src& s, Item& out) {
  orvel_core::json::Value v;
  if (!orvel_core::json::read(s, v)) return false;
  auto r = item_of(v);
  if (!r) return s.custom(r.error());
  out = std::move(*r);
  return true;
}

// The answer of settings/sendAs.
struct List {
  Lenient<Item> send_as;
  static constexpr FieldOpts json_fields[] = {{"send_as", "sendAs", Presence::Defaulted}};
  bool operator==(const List&) const = default;
};
ORVEL_RECORD(List, send_as)

}  // namespace source_gmail
