#pragma once

// Helpers for the tests of the command payloads. Each test file lists its
// kinds' fields in a table and reads them through a test sum of its own,
// tagged like the engine's command set; the checks below run over any such
// table and sum.
//
// Everything that reads is a template over the sum, so that a file
// instantiates the readers of its own sum only: from text, from bytes and
// from a parsed value.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/list_view.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::command::testing {

// How a field reads.
//   Required:  present, and null is no value of it.
//   Tagged:    required, and its value is a string or an object naming a
//              variant, so that null is no JSON value of it at all.
//   Optional:  null or absent means none; the array form still holds its
//              element.
//   Defaulted: may be absent, and null is no value of it; may be left off the
//              end of the array form.
//   Trailing:  optional, and may also be left off the end of the array form.
enum class Cls { Required, Tagged, Optional, Defaulted, Trailing };

inline bool is_required(Cls c) { return c == Cls::Required || c == Cls::Tagged; }
inline bool null_is_none(Cls c) { return c == Cls::Optional || c == Cls::Trailing; }
inline bool may_end_early(Cls c) { return c == Cls::Defaulted || c == Cls::Trailing; }

struct Field {
  std::string_view key;
  std::string_view json;  // a value of the field's type, not its default
  Cls cls;
};

struct Kind {
  std::string_view name;
  std::vector<Field> fields;  // in declared order
};

// Values the tables share: a conversation key, and a view query as JSON and
// as the record it reads to.
inline constexpr std::string_view kKey = R"({"account":"a1","id":"c1"})";
inline constexpr std::string_view kView =
    R"({"preset":"shelf","route":{"scope":"Inboxes","stack":null,"all":false,"tab":null,"more":false,"open":[]},)"
    R"("epoch":7,"limit":50})";

inline list::ViewQuery shelf_view() {
  list::ViewQuery q;
  q.preset = orvel_core::views::PresetId::Shelf;
  q.epoch = 7;
  q.limit = 50;
  return q;
}

// {"Kind":{...}} with the fields `keep` lets through, each with `value_of`.
template <class Keep, class ValueOf>
std::string object_command(const Kind& k, Keep keep, ValueOf value_of, bool reversed = false) {
  std::vector<std::string> members;
  for (size_t i = 0; i < k.fields.size(); ++i) {
    if (!keep(i)) continue;
    members.push_back("\"" + std::string(k.fields[i].key) + "\":" + std::string(value_of(i)));
  }
  if (reversed) std::reverse(members.begin(), members.end());
  std::string out = "{\"" + std::string(k.name) + "\":{";
  for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}}";
}

inline std::string full_object(const Kind& k, bool reversed = false) {
  return object_command(
      k, [](size_t) { return true; }, [&](size_t i) { return k.fields[i].json; }, reversed);
}

// {"Kind":[...]} with the first n field values (1 past the last field).
inline std::string array_command(const Kind& k, size_t n) {
  std::string out = "{\"" + std::string(k.name) + "\":[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += i < k.fields.size() ? std::string(k.fields[i].json) : std::string("1");
  }
  return out + "]}";
}

// `name`'s kind in its object form with every field.
inline std::string full_of(const std::vector<Kind>& kinds, std::string_view name) {
  for (const auto& k : kinds)
    if (k.name == name) return full_object(k);
  ADD_FAILURE() << "no kind " << name;
  return {};
}

// The refusal of k's array form with `len` elements, the sum named `sum`.
inline std::string array_length_refusal(const Kind& k, size_t len, std::string_view sum) {
  const size_t n = k.fields.size();
  return "invalid length " + std::to_string(len) + ", expected struct variant " + std::string(sum) +
         "::" + std::string(k.name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

using orvel_api::testing::bare;
using orvel_api::testing::from_parsed;
using orvel_api::testing::outcome;
using orvel_api::testing::text_outcome;
using orvel_api::testing::value_outcome;

// Every kind reads to one command from text, bytes and a parsed value, with
// its fields in order or reversed, and from text in the array form too.
template <class C>
void every_kind_reads_alike(const std::vector<Kind>& kinds) {
  namespace cj = orvel_core::json;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string in = full_object(k);
    auto t = cj::from_text<C>(in);
    ASSERT_TRUE(t) << in << ": " << t.error().text();
    auto b = cj::from_bytes<C>(in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, *t);
    auto v = from_parsed<C>(in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, *t);
    auto r = cj::from_text<C>(full_object(k, true));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, *t);
    auto a = cj::from_text<C>(array_command(k, k.fields.size()));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(*a, *t);
    EXPECT_EQ(value_outcome<C>(array_command(k, k.fields.size())), "invalid type: sequence, expected struct variant");
  }
}

// With every required field from the i-th on missing, the i-th is named.
template <class C>
void missing_required_fields_are_named_in_order(const std::vector<Kind>& kinds) {
  for (const auto& k : kinds) {
    for (size_t i = 0; i < k.fields.size(); ++i) {
      if (!is_required(k.fields[i].cls)) continue;
      const std::string in = object_command(
          k, [&](size_t j) { return j < i || !is_required(k.fields[j].cls); },
          [&](size_t j) { return k.fields[j].json; });
      SCOPED_TRACE(in);
      const std::string want = "missing field `" + std::string(k.fields[i].key) + "`";
      EXPECT_EQ(bare(text_outcome<C>(in)), want);
      EXPECT_EQ(value_outcome<C>(in), want);
    }
  }
}

// The array form holds every field but those that may end it early: one
// element short names the kind and its length, one too many is refused.
template <class C>
void arrays_name_the_kind(const std::vector<Kind>& kinds, std::string_view sum) {
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const size_t n = k.fields.size();
    size_t shortest = n;
    while (shortest > 0 && may_end_early(k.fields[shortest - 1].cls)) --shortest;
    ASSERT_GT(shortest, 0u);
    EXPECT_EQ(bare(text_outcome<C>(array_command(k, shortest - 1))), array_length_refusal(k, shortest - 1, sum));
    EXPECT_EQ(text_outcome<C>(array_command(k, shortest)), "(read)");
    EXPECT_EQ(bare(text_outcome<C>(array_command(k, n + 1))), "trailing characters");
  }
}

template <class C>
void a_trailing_comma_is_refused(const std::vector<Kind>& kinds) {
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    std::string comma = array_command(k, k.fields.size());
    comma.insert(comma.size() - 2, ",");
    EXPECT_EQ(bare(text_outcome<C>(comma)), "trailing comma");
  }
}

// A payload that is no object nor array names the kind it was meant for,
// from text only; the bare name of a kind is no command.
template <class C>
void payloads_of_other_json_kinds_are_refused(const std::vector<Kind>& kinds, std::string_view sum) {
  struct Case {
    std::string_view json;
    std::string_view found;
  };
  const std::vector<Case> cases = {
      {"null", "null"}, {"5", "integer `5`"}, {"true", "boolean `true`"}, {R"("x")", R"(string "x")"}};
  for (const auto& k : kinds) {
    for (const auto& c : cases) {
      const std::string in = "{\"" + std::string(k.name) + "\":" + std::string(c.json) + "}";
      SCOPED_TRACE(in);
      EXPECT_EQ(bare(text_outcome<C>(in)), "invalid type: " + std::string(c.found) + ", expected struct variant " +
                                               std::string(sum) + "::" + std::string(k.name));
      EXPECT_EQ(value_outcome<C>(in), "invalid type: " + std::string(c.found) + ", expected struct variant");
    }
    const std::string bare_tag = "\"" + std::string(k.name) + "\"";
    SCOPED_TRACE(bare_tag);
    EXPECT_EQ(bare(text_outcome<C>(bare_tag)), "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(value_outcome<C>(bare_tag), "invalid type: unit variant, expected struct variant");
  }
}

// Null reads as absence for a field that may be none, and is a value of the
// wrong type for any other.
template <class C>
void null_is_absence_only_for_optional_fields(const std::vector<Kind>& kinds) {
  namespace cj = orvel_core::json;
  for (const auto& k : kinds) {
    for (size_t i = 0; i < k.fields.size(); ++i) {
      const std::string with_null = object_command(
          k, [](size_t) { return true; },
          [&](size_t j) { return j == i ? std::string_view("null") : k.fields[j].json; });
      SCOPED_TRACE(with_null);
      if (null_is_none(k.fields[i].cls)) {
        const std::string without = object_command(
            k, [&](size_t j) { return j != i; }, [&](size_t j) { return k.fields[j].json; });
        auto a = cj::from_text<C>(with_null);
        auto b = cj::from_text<C>(without);
        ASSERT_TRUE(a) << a.error().text();
        ASSERT_TRUE(b) << b.error().text();
        EXPECT_EQ(*a, *b);
        auto v = from_parsed<C>(with_null);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(*v, *b);
      } else if (k.fields[i].cls == Cls::Tagged) {
        EXPECT_EQ(bare(text_outcome<C>(with_null)), "expected value");
        EXPECT_EQ(value_outcome<C>(with_null), "invalid type: null, expected string or map");
      } else {
        EXPECT_EQ(bare(text_outcome<C>(with_null)).substr(0, 28), "invalid type: null, expected");
        EXPECT_EQ(value_outcome<C>(with_null).substr(0, 28), "invalid type: null, expected");
      }
    }
  }
}

// A field given twice is refused even when its first value was null; the
// second value, never valid, is not looked at.
template <class C>
void a_field_given_twice_is_refused(const std::vector<Kind>& kinds) {
  for (const auto& k : kinds) {
    for (size_t i = 0; i < k.fields.size(); ++i) {
      const Field& f = k.fields[i];
      std::string in = object_command(
          k, [](size_t) { return true; },
          [&](size_t j) { return j == i ? std::string_view(R"([1,{"x":2}])") : k.fields[j].json; });
      in.insert(in.find('{', 1) + 1,
                "\"" + std::string(f.key) + "\":" + std::string(null_is_none(f.cls) ? "null" : f.json) + ",");
      SCOPED_TRACE(in);
      EXPECT_EQ(bare(text_outcome<C>(in)), "duplicate field `" + std::string(f.key) + "`");
    }
  }
}

// Members of other names put before a kind's own fields change nothing, from
// text or a parsed value; each of `foreign` is tried alone.
template <class C>
void foreign_keys_are_skipped(const std::vector<Kind>& kinds, std::initializer_list<std::string_view> foreign) {
  namespace cj = orvel_core::json;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto want = cj::from_text<C>(full_object(k));
    ASSERT_TRUE(want) << want.error().text();
    for (std::string_view members : foreign) {
      std::string in = full_object(k);
      in.insert(in.find('{', 1) + 1, std::string(members) + ",");
      SCOPED_TRACE(in);
      auto t = cj::from_text<C>(in);
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(*t, *want);
      auto v = from_parsed<C>(in);
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, *want);
    }
  }
}

template <class C>
struct ReadCase {
  std::string in;
  C want;
};

// Each text reads, from text and from bytes, to the command it names.
template <class C>
void each_reads_as(const std::vector<ReadCase<C>>& cases) {
  namespace cj = orvel_core::json;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<C>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto b = cj::from_bytes<C>(c.in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.want);
  }
}

struct Refusal {
  std::string in;
  std::string_view text;   // without the position
  std::string_view value;  // empty: as from text
};

// Each text is refused from text and bytes with its message and a position,
// and from a parsed value with its value message.
template <class C>
void each_is_refused(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = text_outcome<C>(c.in);
    EXPECT_EQ(bare(t), c.text);
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(value_outcome<C>(c.in), c.value.empty() ? c.text : c.value);
  }
}

struct TextCase {
  std::string_view in;
  std::string_view want;
};

// Each text's outcome from text and bytes, without its position.
template <class C>
void each_text_outcome_is(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bare(text_outcome<C>(c.in)), c.want);
  }
}

// Each text's outcome from text and bytes, with its position.
template <class C>
void each_text_outcome_with_position_is(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text_outcome<C>(c.in), c.want);
  }
}

}  // namespace orvel_api::command::testing
