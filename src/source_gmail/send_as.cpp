#include "source_gmail/send_as.hpp"

#include <array>
#include <cstddef>

namespace source_gmail {

namespace send_as_detail {

namespace json = orvel_core::json;

constexpr std::string_view kString = "a string";
constexpr std::string_view kBoolean = "a boolean";

// Sets field `index` (declaration order) from `v`; the failure text when its
// type does not fit.
std::optional<std::string_view> set(Item& item, size_t index, const json::Value& v) {
  auto text = [&](std::string& into) -> std::optional<std::string_view> {
    if (!v.is_string()) return kString;
    into = std::string(v.as_string());
    return std::nullopt;
  };
  auto flag = [&](bool& into) -> std::optional<std::string_view> {
    if (!v.is_bool()) return kBoolean;
    into = v.as_bool();
    return std::nullopt;
  };
  switch (index) {
    case 0: return text(item.send_as_email);
    case 1: return text(item.display_name);
    case 2: return flag(item.is_default);
    case 3: return flag(item.is_primary);
    case 4:
      if (v.is_null()) {
        item.verification_status.reset();
        return std::nullopt;
      }
      if (!v.is_string()) return kString;
      item.verification_status = std::string(v.as_string());
      return std::nullopt;
    default: return text(item.signature);
  }
}

constexpr std::array<std::string_view, 6> kKeys = {"sendAsEmail", "displayName",        "isDefault",
                                                   "isPrimary",   "verificationStatus", "signature"};

}  // namespace send_as_detail

using namespace send_as_detail;

orvel_core::Result<Item, std::string_view> item_of(const json::Value& v) {
  Item item;
  if (v.is_object()) {
    bool has_address = false;
    for (const auto& f : v.as_object()) {
      for (size_t i = 0; i < kKeys.size(); ++i) {
        if (f.key != kKeys[i]) continue;
        if (auto bad = set(item, i, f.value)) return orvel_core::Err(*bad);
        if (i == 0) has_address = true;
      }
    }
    if (!has_address) return orvel_core::Err(std::string_view("missing field `sendAsEmail`"));
    return item;
  }
  if (v.is_array()) {
    size_t i = 0;
    for (const auto& e : v.as_array()) {
      if (i == kKeys.size()) return orvel_core::Err(std::string_view("fewer elements in array"));
      if (auto bad = set(item, i, e)) return orvel_core::Err(*bad);
      ++i;
    }
    if (i == 0) return orvel_core::Err(std::string_view("struct Item with 6 elements"));
    return item;
  }
  return orvel_core::Err(std::string_view("struct Item"));
}

}  // namespace source_gmail
