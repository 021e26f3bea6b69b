// The facts of structured markup in HTML: JSON-LD blocks read as JSON and
// microdata items turned into the same JSON form, both walked for the
// schema.org types the reader shows.

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "orvel_core/json/json.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_domain/web.hpp"
#include "orvel_mail/markup.hpp"
#include "orvel_store/markup.hpp"
#include "orvel_text/space.hpp"

namespace orvel_store::markup {

namespace {

using orvel_core::json::Value;

// How far a tree is walked: levels, and list elements or object members per level.
constexpr int kDepth = 12;
constexpr std::size_t kPerLevel = 64;

constexpr std::array<std::string_view, 9> kKinds = {
    "Order",         "Invoice",        "ViewAction",       "SaveAction",       "TrackAction",
    "ConfirmAction", "ParcelDelivery", "EventReservation", "FlightReservation"};

constexpr std::array<std::string_view, 5> kNamespaces = {
    "https://www.schema.org/", "http://www.schema.org/", "https://schema.org/",
    "http://schema.org/", "schema:"};

std::optional<std::string_view> known_kind(std::string_view type) {
  type = orvel_text::trim_white_space(type);
  for (auto ns : kNamespaces) {
    if (type.starts_with(ns)) {
      type.remove_prefix(ns.size());
      break;
    }
  }
  for (auto kind : kKinds)
    if (kind == type) return kind;
  return std::nullopt;
}

void add(std::vector<MarkupFact>& found, MarkupFact fact) {
  if (found.size() >= kMaxFacts) return;
  if (std::find(found.begin(), found.end(), fact) != found.end()) return;
  found.push_back(std::move(fact));
}

void fact(const Value& object, std::string_view kind, std::vector<MarkupFact>& found) {
  MarkupFact f{std::string(kind), std::nullopt, std::nullopt, std::nullopt};
  if (kind == "ViewAction" || kind == "TrackAction") {
    // Only an address that may be followed is kept, in its normalised form.
    if (auto link = orvel_domain::web_target(target(object))) {
      f.target = std::move(link->url);
      f.domain = std::move(link->registrable);
    }
  }
  add(found, std::move(f));
}

void walk_at(const Value& v, int depth, std::vector<MarkupFact>& found) {
  if (depth >= kDepth || found.size() >= kMaxFacts) return;
  if (v.is_array()) {
    const auto items = v.as_array();
    for (std::size_t i = 0; i < items.size() && i < kPerLevel; ++i)
      walk_at(items[i], depth + 1, found);
    return;
  }
  if (!v.is_object()) return;
  if (const Value* type = v.find("@type")) {
    if (type->is_string()) {
      if (auto kind = known_kind(type->as_string())) fact(v, *kind, found);
    } else if (type->is_array()) {
      const auto types = type->as_array();
      for (std::size_t i = 0; i < types.size() && i < kPerLevel; ++i)
        if (types[i].is_string())
          if (auto kind = known_kind(types[i].as_string())) fact(v, *kind, found);
    }
  }
  std::size_t walked = 0;
  for (const auto& field : v.as_object()) {
    if (field.key == "@context" || field.key == "@type") continue;
    if (walked++ == kPerLevel) break;
    walk_at(field.value, depth + 1, found);
  }
}

// The address one "target" value gives: a text, an entry point's
// "urlTemplate" or "url", or the first element of a list that gives one.
std::optional<std::string_view> target_address(const Value& v, bool in_list) {
  if (v.is_string()) return v.as_string();
  if (v.is_object()) {
    for (std::string_view key : {"urlTemplate", "url"})
      if (const Value* u = v.find(key); u && u->is_string()) return u->as_string();
    return std::nullopt;
  }
  if (v.is_array() && !in_list) {
    for (const auto& e : v.as_array())
      if (auto a = target_address(e, true)) return a;
  }
  return std::nullopt;
}

void json_ld(std::string_view text, std::vector<MarkupFact>& found) {
  text = orvel_text::trim_white_space(text);
  if (text.starts_with("<!--")) text.remove_prefix(4);
  if (text.ends_with("-->")) text.remove_suffix(3);
  if (auto tree = orvel_core::json::parse(text)) {
    walk(*tree, found);
    return;
  }
  // Some senders write the block with its quotes as character references.
  if (text.find('&') == std::string_view::npos) return;
  if (auto tree = orvel_core::json::parse(orvel_mail::markup::unescape(text))) walk(*tree, found);
}

// An item and the items it holds as JSON: "@type" its types, then its
// properties, one given more than once as the list of its values.
Value item_json(const std::vector<orvel_mail::markup::MicroItem>& items, std::size_t at) {
  using orvel_mail::markup::MicroValue;
  const auto& item = items[at];
  orvel_core::json::Object object;
  if (item.types.size() == 1) {
    object.push_back({"@type", Value(std::string_view(item.types[0]))});
  } else if (!item.types.empty()) {
    orvel_core::json::Array types;
    for (const auto& t : item.types) types.emplace_back(std::string_view(t));
    object.push_back({"@type", Value(types)});
  }
  std::vector<std::pair<std::string, orvel_core::json::Array>> props;
  for (const auto& [name, value] : item.props) {
    // "@type" is the item's own; a property of that name would hide it.
    if (name == "@type" || name == "@context") continue;
    Value v;
    if (const auto* t = std::get_if<MicroValue::Text>(&value.v)) v = Value(std::string_view(t->value));
    // A nested item always comes after the one holding it, so this ends.
    else if (const auto* i = std::get_if<MicroValue::Item>(&value.v); i->index > at && i->index < items.size())
      v = item_json(items, i->index);
    auto same = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == name; });
    if (same == props.end()) props.push_back({name, {std::move(v)}});
    else same->second.push_back(std::move(v));
  }
  for (auto& [name, values] : props) {
    if (values.size() == 1) object.push_back({name, std::move(values.front())});
    else object.push_back({name, Value(values)});
  }
  return Value(object);
}

}  // namespace

void walk(const Value& tree, std::vector<MarkupFact>& found) { walk_at(tree, 0, found); }

std::string target(const Value& action) {
  if (!action.is_object()) return {};
  if (const Value* t = action.find("target"))
    if (auto a = target_address(*t, false)) return std::string(*a);
  if (const Value* u = action.find("url")) {
    if (u->is_string()) return std::string(u->as_string());
    if (u->is_array())
      for (const auto& e : u->as_array())
        if (e.is_string()) return std::string(e.as_string());
  }
  return {};
}

void facts(std::string_view html, std::vector<MarkupFact>& found) {
  if (found.size() >= kMaxFacts) return;
  const auto m = orvel_mail::markup::extract(html);
  for (const auto& text : m.json) json_ld(text, found);
  for (std::size_t i = 0; i < m.items.size(); ++i)
    if (m.items[i].top) walk(item_json(m.items, i), found);
}

}  // namespace orvel_store::markup
