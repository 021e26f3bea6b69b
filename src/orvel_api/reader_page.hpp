#pragma once

// A page of the conversation reader: its messages with their header blocks,
// text and content states, markup facts and warnings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/mail_header.hpp"
#include "orvel_api/reader_notes.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::reader {

// Whether a message's readable text is here.
struct TextState {
  struct Here {
    static constexpr std::string_view tag = "Here";
    bool operator==(const Here&) const = default;
  };
  // Not stored yet; `parts_known` is false when the part stands for a whole
  // attached message whose parts are not known yet.
  struct NotFetched {
    static constexpr std::string_view tag = "NotFetched";
    bool parts_known;
    bool operator==(const NotFetched&) const = default;
  };
  struct NoText {
    static constexpr std::string_view tag = "NoText";
    bool operator==(const NoText&) const = default;
  };
  using Variant = std::variant<Here, NotFetched, NoText>;
  Variant v;

  TextState() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> TextState(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const TextState&) const = default;
};
ORVEL_RECORD(TextState::NotFetched, parts_known)
ORVEL_SUM(TextState)

// Which part's readable text was stored cut short, and how much of it.
struct TextCut {
  std::string part;
  uint64_t shown_bytes = 0;
  uint64_t total_bytes = 0;
  bool operator==(const TextCut&) const = default;
};
ORVEL_RECORD(TextCut, part, shown_bytes, total_bytes)

// Whether a message's bodies are loaded.
struct ContentState {
  struct NotLoaded {
    static constexpr std::string_view tag = "NotLoaded";
    bool operator==(const NotLoaded&) const = default;
  };
  struct Loading {
    static constexpr std::string_view tag = "Loading";
    bool operator==(const Loading&) const = default;
  };
  struct Loaded {
    static constexpr std::string_view tag = "Loaded";
    bool operator==(const Loaded&) const = default;
  };
  struct Failed {
    static constexpr std::string_view tag = "Failed";
    fault::Fault value;
    bool operator==(const Failed&) const = default;
  };
  using Variant = std::variant<NotLoaded, Loading, Loaded, Failed>;
  Variant v;

  ContentState() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> ContentState(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const ContentState&) const = default;
};
ORVEL_SUM(ContentState)

// A mail markup fact found in a message.
struct Markup {
  std::string kind;  // the schema.org type
  std::optional<std::string> name;
  std::optional<std::string> target;  // where a view or track action leads
  std::optional<std::string> domain;  // of `target`
  std::optional<bool> sender_match;
  bool operator==(const Markup&) const = default;
};
ORVEL_RECORD(Markup, kind, name, target, domain, sender_match)

struct ReaderMessage {
  std::optional<TextCut> text_cut;
  std::string from_raw;     // the sender's name exactly as the message gives it
  MessageHeaders headers;   // nested under its own key
  TextState text;
  bool from_me = false;
  mail::Header header;
  ContentState content;
  std::vector<Markup> markup;
  std::optional<std::string> authenticated_domain;
  std::optional<Impostor> impostor;
  // A missing `headers` reads as empty (null does not); the array form may
  // leave the impostor off.
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"headers", {}, orvel_core::json::Presence::Defaulted},
      {"impostor", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const ReaderMessage&) const = default;
};
ORVEL_RECORD(ReaderMessage, text_cut, from_raw, headers, text, from_me, header, content, markup,
             authenticated_domain, impostor)

struct ReaderPage {
  std::optional<std::string> earlier;  // cursor for the messages before the page
  std::optional<fault::Fault> failure;  // of a failed body fetch
  uint64_t failed = 0;
  uint64_t ready = 0;
  std::optional<std::string> start;
  std::optional<std::string> focus;
  list::Key key;
  std::string title;
  uint64_t revision = 0;
  uint64_t total = 0;
  std::vector<ReaderMessage> messages;
  std::optional<std::string> next;  // cursor for the next page
  bool operator==(const ReaderPage&) const = default;
};
ORVEL_RECORD(ReaderPage, earlier, failure, failed, ready, start, focus, key, title, revision, total,
             messages, next)

}  // namespace orvel_api::reader
