#pragma once

// One page of a list view: its rows (headings, conversations, stacks and the
// markers between them), sections and tabs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/list_summary.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"
#include "orvel_core/list.hpp"
#include "orvel_core/time.hpp"

namespace orvel_api::list {

using orvel_domain::statics::Kept;

// A collapsed group of conversations.
struct Stack {
  Kept id;
  Kept name;
  mail::Count count;
  std::vector<std::string> senders;  // names shown, most recent first
  int64_t newest = 0;                // date of its newest conversation
  bool archivable = false;
  bool operator==(const Stack&) const = default;
};
ORVEL_RECORD(Stack, id, name, count, senders, newest, archivable)

// One section of a list view.
struct Section {
  Kept id;
  Kept name;
  mail::Count count;
  bool operator==(const Section&) const = default;
};
ORVEL_RECORD(Section, id, name, count)

struct Row {
  struct Heading {
    static constexpr std::string_view tag = "Heading";
    std::string key;
    std::string label;
    uint64_t count;
    bool operator==(const Heading&) const = default;
  };
  struct Thread {
    static constexpr std::string_view tag = "Thread";
    Summary value;
    bool operator==(const Thread&) const = default;
  };
  struct Stack {
    static constexpr std::string_view tag = "Stack";
    list::Stack value;
    bool operator==(const Stack&) const = default;
  };
  // A section has rows the page does not show.
  struct More {
    static constexpr std::string_view tag = "More";
    Kept section;
    mail::Count hidden;
    bool operator==(const More&) const = default;
  };
  // A conversation shown inside an opened stack.
  struct Member {
    static constexpr std::string_view tag = "Member";
    Summary row;
    Kept stack;
    bool last;  // the last member row of the stack's range
    bool operator==(const Member&) const = default;
  };

  using Variant = std::variant<Heading, Thread, Stack, More, Member>;
  Variant v;

  Row() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Row(A&& a) : v(std::forward<A>(a)) {}
  // The text that names the row in a page: a heading's own key, a
  // conversation's row key, "stack:" + id, or "more:" + section.
  std::string key() const;
  bool operator==(const Row&) const = default;
};
ORVEL_RECORD(Row::Heading, key, label, count)
ORVEL_RECORD(Row::More, section, hidden)
ORVEL_RECORD(Row::Member, row, stack, last)
ORVEL_SUM(Row)

struct ListPage {
  uint64_t first_ordinal = 0;
  uint64_t first_conversation = 0;
  uint64_t revision = 0;
  uint64_t epoch = 0;
  orvel_core::time::LocalClock clock;
  std::string title;
  uint64_t rows_total = 0;
  mail::Count count;
  std::vector<Row> rows;
  std::optional<std::string> next;  // none on the last page
  std::vector<Section> sections;
  std::vector<orvel_core::list::Tab> tabs;
  std::optional<Kept> active_tab;
  // The array form may stop before `active_tab`.
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"active_tab", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const ListPage&) const = default;
};
ORVEL_RECORD(ListPage, first_ordinal, first_conversation, revision, epoch, clock, title, rows_total,
             count, rows, next, sections, tabs, active_tab)

}  // namespace orvel_api::list
