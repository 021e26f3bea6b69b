#pragma once

// The structured data that senders embed in HTML mail for the schema.org
// vocabulary: the raw texts of JSON-LD scripts and the items of microdata.
// Markup inside quoted text of a reply or forward, or after its separator, is
// left out, so an older message's markup is not taken for this one's. What
// the data means is the caller's business. Pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_mail/html_tokens.hpp"

namespace orvel_mail::markup {

// A property value: a text, or the index of a nested item in `Markup::items`.
struct MicroValue {
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct Item {
    std::size_t index = 0;
    bool operator==(const Item&) const = default;
  };
  std::variant<Text, Item> v;
  bool operator==(const MicroValue&) const = default;
};

struct MicroItem {
  std::vector<std::string> types;  // at most 4 words of `itemtype`
  std::vector<std::pair<std::string, MicroValue>> props;  // in completion order, at most 64
  // No enclosing item takes it as a property: a walk starts here.
  bool top = false;
  bool operator==(const MicroItem&) const = default;
};

struct Markup {
  std::vector<std::string> json;  // JSON-LD script texts in document order, at most 8
  std::vector<MicroItem> items;   // in the order their elements open, at most 64
  bool operator==(const Markup&) const = default;
};

// Whether "schema.org" occurs in `text`, ignoring ASCII case.
bool mentions_schema(std::string_view text) noexcept;

// `text` with its HTML character references decoded.
std::string unescape(std::string_view text);

// The markup of one HTML text; empty for a text over 8 MiB or one that never
// names the vocabulary. Never fails.
Markup extract(std::string_view html);

// The tokenizer sink that builds a `Markup`.
class Sink final : public html_tokens::Sink {
 public:
  html_tokens::Next tag(const html_tokens::Tag& tag) override;
  void characters(std::string_view run) override;

  // Closes every open element above depth `n`, completing their text properties.
  void close_to(std::size_t n);

  Markup take() && { return std::move(markup_); }

 private:
  struct Frame {
    std::optional<std::size_t> item;
    std::string name;
  };
  struct Pending {
    std::size_t depth = 0;
    std::size_t item = 0;
    std::string name;
    std::string text;
  };
  enum class Script { Idle, Collecting, Abandoned };

  void start(const html_tokens::Tag& tag);
  void end(const html_tokens::Tag& tag);
  void add(std::size_t item, std::string name, MicroValue value);

  std::vector<Frame> frames_;
  Script script_ = Script::Idle;
  std::string script_text_;
  std::vector<Pending> pending_;
  std::optional<std::size_t> quote_;  // depth of the element that began the quote
  bool after_separator_ = false;
  Markup markup_;
};

}  // namespace orvel_mail::markup
