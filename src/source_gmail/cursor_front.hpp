#pragma once

// The sync front of a Gmail account: the walk that brings the newest mail in
// while an inventory run is under way, its stored records, and the questions
// the engine, the scheduler and the query thread ask of the three stored
// streams (main, front, visible history). The questions are pure functions of
// the texts they are given; none fails and none changes a text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/records.hpp"
#include "source_gmail/answers_records.hpp"

namespace source_gmail {

// A front walk under way, stored as the front stream's continuation.
struct Front {
  std::string generation;        // the inventory run it belongs to
  std::string history;           // the history id when the walk began; empty until its first pull
  std::optional<int64_t> floor;  // ms: known mail dated at or before it is old; none: undecided
  bool all = false;              // after the inbox, all mail too
  bool everything = false;       // in the all-mail part
  std::optional<std::string> page;
  std::vector<Id> ids;  // listed, not handled yet, in listing order
  bool last = false;
  bool listed = false;  // `newest` is set
  int64_t newest = 0;
  uint8_t met = 0;   // consecutive known messages dated at or before the floor
  bool gap = false;  // a pull stopped on its budget with listed ids unhandled
  static constexpr FieldOpts json_fields[] = {
      {"everything", {}, Presence::Defaulted}, {"ids", {}, Presence::Defaulted},
      {"last", {}, Presence::Defaulted},       {"listed", {}, Presence::Defaulted},
      {"newest", {}, Presence::Defaulted},     {"met", {}, Presence::Defaulted},
      {"gap", {}, Presence::Defaulted},
  };
  bool operator==(const Front&) const = default;
};
ORVEL_RECORD(Front, generation, history, floor, all, everything, page, ids, last, listed, newest,
             met, gap)

// A finished front walk, stored as the front stream's checkpoint.
struct FrontDone {
  std::string generation;
  int64_t upto = 0;  // ms: the newest mail is in up to this date
  std::string history;
  bool operator==(const FrontDone&) const = default;
};
ORVEL_RECORD(FrontDone, generation, upto, history)

// Readers of the stored texts: none when the text breaks a reading rule.
std::optional<Front> read_front(std::string_view text);
std::optional<FrontDone> read_front_done(std::string_view text);
std::string front_text(const Front& f);
std::string front_done_text(const FrontDone& f);

// A history id as a number: "+"? then decimal digits, within 64 bits.
std::optional<uint64_t> history_number(std::string_view text);

// The inventory run under way: its generation and whether it reached all mail.
struct PassUnderWay {
  std::string generation;
  bool all = false;
  bool operator==(const PassUnderWay&) const = default;
};

using orvel_source::Progress;

// The history id a stream's position rests on: its cursor's base, else its checkpoint.
std::optional<std::string> history_floor(const Progress& p);
std::optional<PassUnderWay> pass_under_way(const Progress& main);
// The account has no finished inventory.
bool inventory_pending(const Progress& main);
// The page stopped inside the reading of one listed page.
bool inside_listing(const orvel_source::PageEnd& end);
// The texts a new front walk is pulled with; none: no front runs.
std::optional<Progress> front_start(const Progress& main, const Progress& front);
// The history id at which the finished front of the current run began.
std::optional<std::string> front_base(const Progress& main, const Progress& front);
// The texts the visible-history stream is pulled with; none: skip it.
std::optional<Progress> front_history(const Progress& main, const Progress& visible);
// The front of the current run has left listed messages unread.
bool front_missing(const Progress& main, const Progress& front);
// No front is needed now.
bool front_settled(const Progress& main, const Progress& front, const Progress& visible);

}  // namespace source_gmail
