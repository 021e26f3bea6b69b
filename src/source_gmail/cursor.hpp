#pragma once

// The stored position of an unfinished Gmail sync pass: which walk is under
// way and everything its next step needs. Written as compact JSON text into the
// continuation of the account's history streams and read back by the next pull.
// Plain values; any thread.

#include <boost/describe/enum.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/result.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/error.hpp"
#include "source_gmail/answers_records.hpp"

namespace source_gmail {

// The listing passes of one inventory run, in the order they follow each other.
enum class Pass : uint8_t { Inbox, Starred, All };
BOOST_DESCRIBE_ENUM(Pass, Inbox, Starred, All)

// The walks a cursor can stand in. Declared outside Cursor so that their
// fields may carry defaults.
namespace cursor {

// A listing pass whose next list page is to be read.
struct Scan {
  static constexpr std::string_view tag = "Scan";
  Pass pass = Pass::All;  // an old text without it lists all mail
  std::string generation;
  std::string base;
  std::optional<std::string> page;
  static constexpr FieldOpts json_fields[] = {{"pass", {}, Presence::Defaulted}};
  bool operator==(const Scan&) const = default;
};

// The ids of one list page still to be read, a chunk per pull.
struct Chunk {
  static constexpr std::string_view tag = "Chunk";
  Pass pass = Pass::All;
  std::string generation;
  std::string base;
  std::optional<std::string> page;  // the listed page's next page token
  std::vector<Id> ids;
  static constexpr FieldOpts json_fields[] = {{"pass", {}, Presence::Defaulted}};
  bool operator==(const Chunk&) const = default;
};

// A walk of the account's change history.
struct History {
  static constexpr std::string_view tag = "History";
  std::string start;
  std::optional<std::string> page;
  uint64_t skip = 0;  // kept for old texts; always written as 0
  // The last message change handed on inside the current page: its highest
  // history record id and the message id.
  std::optional<std::pair<uint64_t, std::string>> after;
  std::optional<std::string> generation;  // the inventory run this walk completes
  static constexpr FieldOpts json_fields[] = {{"skip", {}, Presence::Required}};
  bool operator==(const History&) const = default;
};

// The entries a finished run did not see, being read again.
struct Sweep {
  static constexpr std::string_view tag = "Sweep";
  std::string generation;
  std::string head;  // the checkpoint once the sweep is done
  bool operator==(const Sweep&) const = default;
};

// Every label being listed again.
struct Relist {
  static constexpr std::string_view tag = "Relist";
  std::string generation;
  std::string base;
  std::vector<std::string> labels;
  uint64_t at = 0;  // 0: all mail; k: the k-th label; beyond: every listing done
  std::optional<std::string> page;
  std::vector<Id> fetch;
  bool operator==(const Relist&) const = default;
};

ORVEL_RECORD(Scan, pass, generation, base, page)
ORVEL_RECORD(Chunk, pass, generation, base, page, ids)
ORVEL_RECORD(History, start, page, skip, after, generation)
ORVEL_RECORD(Sweep, generation, head)
ORVEL_RECORD(Relist, generation, base, labels, at, page, fetch)

}  // namespace cursor

struct Cursor {
  using Scan = cursor::Scan;
  using Chunk = cursor::Chunk;
  using History = cursor::History;
  using Sweep = cursor::Sweep;
  using Relist = cursor::Relist;
  using Variant = std::variant<Scan, Chunk, History, Sweep, Relist>;
  Variant v;

  Cursor() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Cursor(A&& a) : v(std::forward<A>(a)) {}

  // The cursor of a stored text; the failure's words are for debugging only.
  static orvel_core::Result<Cursor, std::string> read(std::string_view text);

  bool operator==(const Cursor&) const = default;
};
ORVEL_SUM(Cursor)

// A new generation of an inventory or relisting run: a random (version 4)
// UUID in its 36-character lower-case hyphenated form.
std::string new_generation();

// The labels a relisting goes over: the known label ids in ascending order
// without "CHAT", then those of the system labels the mailbox always has that
// are not among them yet, in a fixed order.
std::vector<std::string> relist_labels(const std::set<std::string>& known);

// The compact JSON text of a cursor, fields in declared order.
std::string cursor_text(const Cursor& c);

// Ends a page whose pass goes on: PageEnd::More holding the cursor's text.
// Protocol when a text of the cursor is not UTF-8 (it could not be read back).
orvel_core::Result<orvel_source::PageEnd, orvel_source::SourceError> more(Cursor c);

}  // namespace source_gmail
