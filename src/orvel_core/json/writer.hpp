#pragma once

// Streaming JSON writers. Both take the same calls, so every record is written by
// one generic routine: TextWriter appends compact text to a string (members in
// the order written), ValueWriter builds a value tree (members sorted by name).

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/value.hpp"

namespace orvel_core::json {

// A JSON string literal: `"` and `\` escaped, \b \t \n \f \r, other controls as
// \u00xx (lower-case hex); everything else, DEL and non-ASCII included, as is.
void append_quoted(std::string& out, std::string_view s);

inline void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
inline void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// A float as JSON: its shortest form, or null when it is not finite.
void append_json_f64(std::string& out, double v);
void append_json_f32(std::string& out, float v);

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void null() { before(); out_.append("null", 4); }
  void boolean(bool b) {
    before();
    if (b) out_.append("true", 4);
    else out_.append("false", 5);
  }
  // Text already in JSON form (a quoted name).
  void raw_value(std::string_view text) { before(); out_.append(text.data(), text.size()); }
  void u64(uint64_t v) { before(); append_u64(out_, v); }
  void i64(int64_t v) { before(); append_i64(out_, v); }
  void f64(double v) { before(); append_json_f64(out_, v); }
  void f32(float v) { before(); append_json_f32(out_, v); }
  void string(std::string_view s) { before(); append_quoted(out_, s); }
  void value(const Value& v);
  void begin_object() { before(); out_ += '{'; first_ = true; }
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_quoted(out_, k);
    out_ += ':';
    after_key_ = true;
  }
  // A key already quoted and followed by its colon.
  void raw_key(std::string_view quoted) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += quoted;
    after_key_ = true;
  }
  // `,"name":`, comma included; the comma is dropped before a first member.
  void comma_key(std::string_view k) {
    if (first_) k.remove_prefix(1);
    first_ = false;
    out_.append(k.data(), k.size());
    after_key_ = true;
  }
  void end_object() { out_ += '}'; first_ = false; }
  void begin_array() { before(); out_ += '['; first_ = true; }
  void end_array() { out_ += ']'; first_ = false; }

  std::string& out() { return out_; }

 private:
  void before() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

class ValueWriter {
 public:
  ValueWriter() : tree_(1024) {}

  void null() { put(detail::Node()); }
  void boolean(bool b) { put(Value(b).v_); }
  void u64(uint64_t v) { put(Value(v).v_); }
  void i64(int64_t v) { put(Value(v).v_); }
  void f64(double v);
  void f32(float v);
  void string(std::string_view s) { put(tree_.string(s)); }
  void value(const Value& v) { put(tree_.copy(detail::Tree::node_of(v))); }
  void begin_object() { frames_.push_back(Frame{pending_.size(), keys_.size(), true}); }
  void key(std::string_view k) { keys_.push_back(tree_.text(k)); }
  void end_object();
  void begin_array() { frames_.push_back(Frame{pending_.size(), keys_.size(), false}); }
  void end_array() { end_object(); }

  // The tree written; once only.
  Value take() { return tree_.finish(root_); }

 private:
  // An open container: where its elements (and names) begin on the stacks.
  struct Frame {
    size_t pending_base;
    size_t key_base;
    bool object;
  };
  void put(const detail::Node& v) {
    if (frames_.empty()) root_ = v;
    else pending_.push_back(v);
  }

  // Built as the text parser builds: nodes wait on the stacks until their
  // container closes and is made in the pool.
  detail::Tree tree_;
  std::vector<detail::Node> pending_;
  std::vector<std::string_view> keys_;
  std::vector<Frame> frames_;
  detail::Node root_;
};

}  // namespace orvel_core::json
