#pragma once

// What a mail command does to the mail it selects. Both arrive inside engine
// commands and are only read: a MailAction is queued for write-back to the
// provider, an Edit is recorded as an undoable local edit.
//
// Tagged externally: "Archive" and "Trash" stand alone (or as a key whose value
// is null); the others are an object whose one key names the alternative. The
// payload of Label and Move may also be an array of its fields, from text only.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::mail {

struct MailAction {
  struct Read {
    static constexpr std::string_view tag = "Read";
    bool value;  // false marks unread
    bool operator==(const Read&) const = default;
  };
  struct Star {
    static constexpr std::string_view tag = "Star";
    bool value;
    bool operator==(const Star&) const = default;
  };
  struct Archive {
    static constexpr std::string_view tag = "Archive";
    bool operator==(const Archive&) const = default;
  };
  struct Trash {
    static constexpr std::string_view tag = "Trash";
    bool operator==(const Trash&) const = default;
  };
  // true moves the mail into junk; false takes it out and back to the inbox.
  struct Spam {
    static constexpr std::string_view tag = "Spam";
    bool value;
    bool operator==(const Spam&) const = default;
  };
  struct Label {
    static constexpr std::string_view tag = "Label";
    std::string collection;  // the label's collection id
    bool apply;              // false removes the label
    bool operator==(const Label&) const = default;
  };
  struct Move {
    static constexpr std::string_view tag = "Move";
    std::string collection;  // a mailbox or label of the account
    bool operator==(const Move&) const = default;
  };
  using Variant = std::variant<Read, Star, Archive, Trash, Spam, Label, Move>;
  Variant v;

  MailAction() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  MailAction(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const MailAction&) const = default;
};
ORVEL_RECORD(MailAction::Label, collection, apply)
ORVEL_RECORD(MailAction::Move, collection)
ORVEL_SUM(MailAction)

// The local edits a list view offers: the first four MailAction alternatives,
// the same types and so the same JSON forms.
struct Edit {
  using Read = MailAction::Read;
  using Star = MailAction::Star;
  using Archive = MailAction::Archive;
  using Trash = MailAction::Trash;
  using Variant = std::variant<Read, Star, Archive, Trash>;
  Variant v;

  Edit() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Edit(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Edit&) const = default;
};
ORVEL_SUM(Edit)

}  // namespace orvel_api::mail
