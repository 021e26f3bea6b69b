#pragma once

// Pull sources for the generic record readers. TextSource walks JSON text (or
// bytes, whose strings are checked for UTF-8); ValueSource walks a value tree.
// Both offer the same calls, so one generic reader serves both and they behave
// alike. Every call returns false (or -1) after recording the first error; the
// error carries the exact words and, for text, the position where reading stopped.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/error.hpp"
#include "orvel_core/json/number.hpp"
#include "orvel_core/json/value.hpp"

namespace orvel_core::json {

enum class Peek : uint8_t { Null, True, False, Number, String, Array, Object, Eof, Other };

// Containers that may be open at once in one document.
inline constexpr int kMaxDepth = 128;

// The texts that describe a found value in type errors: "integer `5`", "map".
std::string describe_float(double f);
void append_debug_quoted(std::string& out, std::string_view s);

class TextSource {
 public:
  static constexpr bool is_text = true;

  explicit TextSource(std::string_view text, bool check_utf8 = false)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), check_utf8_(check_utf8) {}

  Peek peek();
  bool at_eof() { return peek() == Peek::Eof; }

  bool null();
  bool boolean(bool& b);
  bool number(Number& n);
  // The view stays valid until the next string or key is read.
  bool string(std::string_view& s);

  bool begin_object();
  // 1: a key was read (the colon is not yet read); 0: the object ends here; -1: error.
  int next_key(bool& first, std::string_view& key);
  bool colon();
  // Reads `,"name":` (without the comma when first) when it comes next byte for
  // byte; otherwise reads nothing. Compact text takes this path for keys in order.
  bool match_key(bool& first, std::string_view comma_key) {
    const char* p = p_;
    while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    if (first) comma_key.remove_prefix(1);
    if (static_cast<size_t>(end_ - p) < comma_key.size() || std::memcmp(p, comma_key.data(), comma_key.size()) != 0)
      return false;
    p_ = p + comma_key.size();
    first = false;
    return true;
  }
  bool end_object();
  // The end of an enum's one-member object: only the closing brace may follow.
  bool close_single();
  bool begin_array();
  // 1: an element follows; 0: the array ends here; -1: error.
  int next_element(bool& first);
  bool end_array();
  // After reading a fixed number of elements: the array must end now.
  bool end_fixed_array();
  bool skip_value();
  // A whole value as a tree; what the generic reader does for a Value, built
  // without growing each container one member at a time. `keep_repeats`: as
  // Value::keeping_repeats.
  bool value(Value& out, bool keep_repeats = false);
  // Only white space may follow the document's value.
  bool finish();

  // Errors. fail: at the bytes consumed so far; fail_peek: at the next byte.
  bool fail(std::string_view msg);
  bool fail_peek(std::string_view msg);
  // "invalid type: <what is here>, expected <expected>" (reads the value to describe it).
  bool invalid_type(std::string_view expected);
  bool invalid_type_found(std::string_view found, std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);
  bool invalid_length(uint64_t n, std::string_view expected);
  bool custom(std::string_view msg) { return fail(msg); }
  // A missing value where one must begin.
  bool eof_value() { return fail_peek("EOF while parsing a value"); }

  bool failed() const { return failed_; }
  const Error& error() const { return err_; }
  Error take_error() { return std::move(err_); }

  // Used by the enum reader, which reads the object's one key itself.
  void eat() { ++p_; }
  int remaining_depth() const { return depth_; }

 private:
  void skip_ws() {
    // Compact text has no white space: one test for the common case.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  bool ident(std::string_view rest);
  bool parse_string(std::string_view& out);
  bool push_value(bool keep_repeats);
  bool push_scalar(Peek pk);
  void push_array(size_t pending_base);
  void push_object(size_t key_base, size_t pending_base, bool keep_repeats);
  bool enter();
  void leave() { ++depth_; }
  bool set_error(std::string_view msg, const char* at);

  const char* begin_;
  const char* p_;
  const char* end_;
  bool check_utf8_;
  bool failed_ = false;
  int depth_ = kMaxDepth;
  std::string scratch_;
  Error err_;
  // The stacks value() works on, kept per thread from one document to the
  // next (text_source.cpp).
  struct Slot;
  struct Stacks;
  Stacks* st_ = nullptr;
  // The pool of the tree value() builds.
  detail::Tree* tree_ = nullptr;
  static uint64_t name_prefix(std::string_view name);
};

class ValueSource {
 public:
  static constexpr bool is_text = false;

  explicit ValueSource(const Value& root) : cur_(&root) {}

  Peek peek() const;
  bool at_eof() const { return false; }

  bool null();
  bool boolean(bool& b);
  bool number(Number& n);
  bool string(std::string_view& s);

  bool begin_object();
  int next_key(bool& first, std::string_view& key);
  bool colon() { return true; }
  bool end_object();
  bool close_single() { return end_object(); }
  bool begin_array();
  int next_element(bool& first);
  bool end_array();
  bool end_fixed_array();
  bool skip_value() { return true; }
  bool finish() { return true; }

  bool fail(std::string_view msg);
  bool fail_peek(std::string_view msg) { return fail(msg); }
  bool invalid_type(std::string_view expected);
  bool invalid_type_found(std::string_view found, std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);
  bool invalid_length(uint64_t n, std::string_view expected);
  bool custom(std::string_view msg) { return fail(msg); }
  bool eof_value() { return fail("EOF while parsing a value"); }

  bool failed() const { return failed_; }
  const Error& error() const { return err_; }
  Error take_error() { return std::move(err_); }

  // The value about to be read (for readers that look at a whole value).
  const Value& current() const { return *cur_; }

 private:
  struct Frame {
    const Value* container;
    size_t next;
  };
  const Value* cur_;
  std::vector<Frame> stack_;
  bool failed_ = false;
  Error err_;
};

// The description of a value in type errors.
std::string describe(const Value& v);

}  // namespace orvel_core::json
