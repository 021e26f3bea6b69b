#pragma once

// Decoding a Gmail API answer into the record its call expects. A misfit
// becomes one provider failure ("invalidJsonShape") whose place names the call,
// the path in the answer where reading stopped and a few plain words; no text
// of the answer is ever copied into it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"

namespace source_gmail::http {

// One step from the root of an answer towards the value being read.
struct Step {
  enum class Kind : uint8_t { Index, Member, Choice, Unknown };
  Kind kind = Kind::Unknown;
  uint64_t index = 0;  // Index
  std::string name;    // Member and Choice, spelled as in the answer

  bool operator==(const Step&) const = default;
};

// The path text: "payload.headers[2].name"; "(the answer)" for no steps. Names
// that are not short plain words show as "?".
std::string field_path(const std::vector<Step>& steps);

// How the reader's failure is sorted: the words depend on it.
enum class ReaderFailure : uint8_t { Unreadable, CutShort, Syntax, Data };
ReaderFailure failure_kind(const orvel_core::json::Error& e);

// The words for what did not fit ("missing field id", "cut short",
// "not JSON at line 1 column 3").
std::string what_was_wrong(const orvel_core::json::Error& e);

namespace detail {

// Wraps a pull source and records the path of the value being read, so that
// the first failure can be placed. Calls are forwarded unchanged. A member's
// name counts once its colon is reached, which places a repeated member at the
// object that holds it and a bad value at the member.
template <class Inner>
class PathSource {
 public:
  static constexpr bool is_text = Inner::is_text;

  explicit PathSource(Inner& inner) : in_(inner) {}

  // The steps at the first failure (empty when none happened yet).
  const std::vector<Step>& steps() const { return snapped_steps_; }

  orvel_core::json::Peek peek() { return in_.peek(); }
  bool at_eof() { return in_.at_eof(); }

  bool null() { return note(in_.null()); }
  bool boolean(bool& b) { return note(in_.boolean(b)); }
  bool number(orvel_core::json::Number& n) { return note(in_.number(n)); }
  bool string(std::string_view& s) { return note(in_.string(s)); }

  bool begin_object() {
    if (!note(in_.begin_object())) return false;
    frames_.push_back(Frame{Frame::Object, Frame::Idle, 0, {}});
    return true;
  }
  int next_key(bool& first, std::string_view& key) {
    settle();
    int r = in_.next_key(first, key);
    if (r < 0) {
      snap();
    } else if (r == 1 && !frames_.empty()) {
      frames_.back().name.assign(key);
      frames_.back().state = Frame::Pending;
    }
    return r;
  }
  bool colon() {
    if (!frames_.empty() && frames_.back().state == Frame::Pending)
      frames_.back().state = Frame::Active;
    return note(in_.colon());
  }
  bool match_key(bool& first, std::string_view comma_key) {
    settle();
    if (!in_.match_key(first, comma_key)) return false;
    // The key comes as `,"name":` (the comma only after a first member).
    std::string_view name = comma_key;
    if (!name.empty() && name.front() == ',') name.remove_prefix(1);
    if (name.size() >= 3) name = name.substr(1, name.size() - 3);
    if (!frames_.empty()) {
      frames_.back().name.assign(name);
      frames_.back().state = Frame::Active;
    }
    return true;
  }
  bool end_object() { return close(in_.end_object()); }
  bool close_single() { return close(in_.close_single()); }

  bool begin_array() {
    if (!note(in_.begin_array())) return false;
    frames_.push_back(Frame{Frame::Array, Frame::Idle, 0, {}});
    return true;
  }
  int next_element(bool& first) {
    bool started = !first;
    settle();
    int r = in_.next_element(first);
    if (r < 0) {
      snap();
    } else if (r == 1 && !frames_.empty()) {
      Frame& f = frames_.back();
      f.index = started ? f.index + 1 : 0;
      f.state = Frame::Active;
    }
    return r;
  }
  bool end_array() { return close(in_.end_array()); }
  bool end_fixed_array() { return close(in_.end_fixed_array()); }
  bool skip_value() { return note(in_.skip_value()); }
  bool finish() { return note(in_.finish()); }

  bool fail(std::string_view msg) { return note(in_.fail(msg)); }
  bool fail_peek(std::string_view msg) { return note(in_.fail_peek(msg)); }
  bool invalid_type(std::string_view expected) { return note(in_.invalid_type(expected)); }
  bool invalid_type_found(std::string_view found, std::string_view expected) {
    return note(in_.invalid_type_found(found, expected));
  }
  bool invalid_value(std::string_view found, std::string_view expected) {
    return note(in_.invalid_value(found, expected));
  }
  bool invalid_length(uint64_t n, std::string_view expected) {
    return note(in_.invalid_length(n, expected));
  }
  bool custom(std::string_view msg) { return note(in_.custom(msg)); }
  bool eof_value() { return note(in_.eof_value()); }

  bool failed() const { return in_.failed(); }
  const orvel_core::json::Error& error() const { return in_.error(); }
  orvel_core::json::Error take_error() { return in_.take_error(); }

  void eat() requires requires(Inner& i) { i.eat(); }
  { in_.eat(); }
  int remaining_depth() const requires requires(const Inner& i) { i.remaining_depth(); }
  { return in_.remaining_depth(); }
  const orvel_core::json::Value& current() const requires requires(const Inner& i) { i.current(); }
  { return in_.current(); }

 private:
  struct Frame {
    enum Kind : uint8_t { Object, Array } kind;
    // Idle: between members; Pending: a key read, its colon not yet; Active: in a value.
    enum State : uint8_t { Idle, Pending, Active } state;
    uint64_t index;
    std::string name;
  };

  void settle() {
    if (!frames_.empty()) frames_.back().state = Frame::Idle;
  }
  bool close(bool ok) {
    if (!ok) {
      settle();
      snap();
      return false;
    }
    if (!frames_.empty()) frames_.pop_back();
    return true;
  }
  bool note(bool ok) {
    if (!ok) snap();
    return ok;
  }
  void snap() {
    if (snapped_ || !in_.failed()) return;
    snapped_ = true;
    for (const Frame& f : frames_) {
      if (f.state != Frame::Active) continue;
      if (f.kind == Frame::Array)
        snapped_steps_.push_back(Step{Step::Kind::Index, f.index, {}});
      else
        snapped_steps_.push_back(Step{Step::Kind::Member, 0, f.name});
    }
  }

  Inner& in_;
  std::vector<Frame> frames_;
  bool snapped_ = false;
  std::vector<Step> snapped_steps_;
};

// The decode failure for a misfit at `steps`, or for text after the value
// (`trailing`). Writes the diagnostic line when `log` and ORVEL_LOG is set.
orvel_source::SourceError misfit(std::string_view call, const std::vector<Step>& steps,
                                 const orvel_core::json::Error& e, bool trailing, bool log = true);

}  // namespace detail

// Reads a T from one answer body for the call named `call` ("history.list").
// Only white space may follow the value. Strings must be UTF-8. Any thread.
template <class T>
orvel_core::Result<T, orvel_source::SourceError> decode(std::string_view call,
                                                        std::string_view body) {
  orvel_core::json::TextSource text(body, true);
  detail::PathSource<orvel_core::json::TextSource> s(text);
  T out{};
  if (!orvel_core::json::read(s, out))
    return orvel_core::Err(detail::misfit(call, s.steps(), text.error(), false));
  if (!text.finish()) return orvel_core::Err(detail::misfit(call, {}, text.error(), true));
  return out;
}
template <class T>
orvel_core::Result<T, orvel_source::SourceError> decode(std::string_view call,
                                                        std::span<const std::byte> body) {
  return decode<T>(call, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// Reads a T from a JSON value read before, with the failures of decode; writes
// no diagnostic line. Any thread.
template <class T>
orvel_core::Result<T, orvel_source::SourceError> decode_value(std::string_view call,
                                                              const orvel_core::json::Value& value) {
  orvel_core::json::ValueSource source(value);
  detail::PathSource<orvel_core::json::ValueSource> s(source);
  T out{};
  if (!orvel_core::json::read(s, out))
    return orvel_core::Err(detail::misfit(call, s.steps(), source.error(), false, false));
  return out;
}

}  // namespace source_gmail::http
