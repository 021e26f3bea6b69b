#pragma once

// Questions over mail and the morning briefing: the requests and their answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_api/list_summary.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::know {

// A passage of mail an answer may rest on.
struct Source {
  list::Summary row;  // as the @live scope shows it
  std::string message;
  std::string from;  // best display name
  int64_t date_ms = 0;
  std::string passage;
  bool operator==(const Source&) const = default;
};
ORVEL_RECORD(Source, row, message, from, date_ms, passage)

struct Asked {
  std::string question;  // trimmed
  std::vector<Source> sources;
  std::optional<std::string> answer;
  std::vector<uint64_t> cites;  // positions in `sources`
  bool written = false;         // the agent server wrote the answer
  bool can_write = false;       // a written answer may be asked for
  bool operator==(const Asked&) const = default;
};
ORVEL_RECORD(Asked, question, sources, answer, cites, written, can_write)

// One item of the morning briefing.
struct Named {
  list::Key key;
  std::string who;
  std::string subject;
  int64_t at_ms = 0;  // which time depends on the list holding it
  bool operator==(const Named&) const = default;
};
ORVEL_RECORD(Named, key, who, subject, at_ms)

struct Morning {
  std::vector<Named> overnight;
  uint64_t overnight_total = 0;
  std::vector<Named> today;
  std::vector<Named> back;
  std::vector<Named> waiting;
  uint64_t waiting_total = 0;
  bool operator==(const Morning&) const = default;
};
ORVEL_RECORD(Morning, overnight, overnight_total, today, back, waiting, waiting_total)

struct KnowAnswer {
  struct Asked {
    static constexpr std::string_view tag = "Asked";
    know::Asked value;
    bool operator==(const Asked&) const = default;
  };
  struct Morning {
    static constexpr std::string_view tag = "Morning";
    know::Morning value;
    bool operator==(const Morning&) const = default;
  };
  // A question turned into a mail search.
  struct Interpreted {
    static constexpr std::string_view tag = "Interpreted";
    std::string text;                  // trimmed
    std::optional<std::string> query;  // none when there is no search
    bool read;                         // the agent server's outcome was taken
    bool operator==(const Interpreted&) const = default;
  };
  using Variant = std::variant<Asked, Morning, Interpreted>;
  Variant v;

  KnowAnswer() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> KnowAnswer(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const KnowAnswer&) const = default;
};
ORVEL_RECORD(KnowAnswer::Interpreted, text, query, read)
ORVEL_SUM(KnowAnswer)

// A request for something from the person's own mail. Only ever read; the
// readers check the JSON form alone, the handlers judge the values (an empty
// question reads).
struct Know {
  struct Ask {
    static constexpr std::string_view tag = "Ask";
    std::string question;  // as typed
    bool operator==(const Ask&) const = default;
  };
  // An earlier answer handed back so that the agent server words it.
  struct Write {
    static constexpr std::string_view tag = "Write";
    know::Asked asked;
    bool operator==(const Write&) const = default;
  };
  struct Morning {
    static constexpr std::string_view tag = "Morning";
    int64_t since_ms;  // the start of the overnight window
    bool operator==(const Morning&) const = default;
  };
  // A typed question to be turned into a mail search.
  struct Interpret {
    static constexpr std::string_view tag = "Interpret";
    std::string text;
    bool operator==(const Interpret&) const = default;
  };
  using Variant = std::variant<Ask, Write, Morning, Interpret>;
  Variant v;

  Know() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Know(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Know&) const = default;
};
ORVEL_RECORD(Know::Ask, question)
ORVEL_RECORD(Know::Write, asked)
ORVEL_RECORD(Know::Morning, since_ms)
ORVEL_RECORD(Know::Interpret, text)
ORVEL_SUM(Know)

}  // namespace orvel_api::know
