#pragma once

// The view presets of the mailbox list: which preset a view uses, and how each
// preset divides cards into sections. The preset tables are constants, fixed
// at compile time, safe to read from any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "orvel_core/json/source.hpp"
#include "orvel_core/kept_json.hpp"
#include "orvel_core/model.hpp"

namespace orvel_core::views {

using orvel_domain::statics::Kept;

struct PresetSpec;

// The view preset of a list view, numbered 0 to 7. Usable like an enumeration.
// Read from JSON by name ("calm" also reads as Column); never written.
class PresetId {
 public:
  enum Value : uint8_t { Column, Triage, List, Classic, Runway, Editorial, Shelf, Splits };

  constexpr PresetId() noexcept = default;
  constexpr PresetId(Value v) noexcept : v_(v) {}
  constexpr operator Value() const noexcept { return v_; }

  constexpr uint8_t number() const noexcept { return v_; }

  // The presets whose pages the list engine builds as grouped sections.
  constexpr bool is_layout() const noexcept {
    return v_ == Column || v_ == Runway || v_ == Editorial || v_ == Shelf || v_ == Splits;
  }

  // The preset's definition.
  const PresetSpec& spec() const noexcept;

 private:
  Value v_ = Column;
};

bool json_read(json::TextSource& s, PresetId& out);
bool json_read(json::ValueSource& s, PresetId& out);

// A card filter; an absent member matches anything.
struct Query {
  std::optional<std::span<const model::Category>> categories;  // an empty list matches nothing
  std::optional<bool> team;
  std::optional<bool> invite;
  std::optional<bool> unread;

  bool matches_facets(model::Category category, bool card_team, bool card_invite,
                      bool card_unread) const noexcept;
};

// One section of a preset.
struct SectionSpec {
  Query query;
  Kept id;  // unique within its preset
  Kept title;
  std::optional<Kept> heading;  // neighbouring sections may share one
  bool stack = false;           // the section's conversations show as one stack
};

struct PresetSpec {
  Kept name;                              // display name
  std::span<const SectionSpec> sections;  // in order; empty for List and Classic
  uint8_t layout = 0;                     // how the list engine builds a page
  bool tabs = false;

  // The section a card belongs to: the first whose query matches, or nullptr.
  const SectionSpec* section_for(model::Category category, bool team, bool invite,
                                 bool unread) const noexcept;
};

extern const PresetSpec COLUMN;
extern const PresetSpec TRIAGE;
extern const PresetSpec LIST;
extern const PresetSpec CLASSIC;
extern const PresetSpec RUNWAY;
extern const PresetSpec EDITORIAL;
extern const PresetSpec SHELF;
extern const PresetSpec SPLITS;

}  // namespace orvel_core::views
