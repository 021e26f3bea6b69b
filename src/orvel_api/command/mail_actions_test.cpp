// The payloads of the mail-changing commands: every kind's fields, their
// classes and order, read alike from JSON text, JSON bytes and a parsed value,
// and the refusals of the records and of the values nested in them.

#include "orvel_api/command/mail_actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::command::testing {
namespace {

namespace cj = orvel_core::json;

// The kinds as alternatives of a command set tagged like the engine's.
struct Command {
  using Variant =
      std::variant<ExportMessages, CreateLabel, RenameLabel, DeleteLabel, LabelImpact, LookUpMessages, TrashMessages,
                   Snooze, AllowImages, SubmitMail, SubmitMailAll, SubmitMailKeys, SubmitMailBatch, SentCounts, Act,
                   FollowUp, Mute, Block>;
  Variant v;
  Command() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Command(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Command&) const = default;
};
ORVEL_SUM(Command)

enum class Cls { Required, Optional, Defaulted };

struct Field {
  std::string_view key;
  std::string_view json;  // a value of the field's type, not its default
  Cls cls;
  bool tagged = false;  // a tagged sum: null is not a value of it at all
};

struct Kind {
  std::string_view name;
  std::vector<Field> fields;  // in declared order
};

constexpr std::string_view kKey = R"({"account":"a1","id":"c1"})";
constexpr std::string_view kView =
    R"({"preset":"shelf","route":{"scope":"Inboxes","stack":null,"all":false,"tab":null,"more":false,"open":[]},)"
    R"("epoch":7,"limit":50})";

const std::vector<Kind>& kinds() {
  using enum Cls;
  static const std::vector<Kind> all = {
      {"ExportMessages",
       {{"key", kKey, Required}, {"message", R"("m1")", Optional}, {"dir", R"("/home/ann/out")", Required}}},
      {"CreateLabel", {{"account", R"("a1")", Required}, {"name", R"("Work/Projects")", Required}}},
      {"RenameLabel",
       {{"account", R"("a1")", Required}, {"label", R"("Label_7")", Required}, {"name", R"("Clients")", Required}}},
      {"DeleteLabel", {{"account", R"("a1")", Required}, {"label", R"("Label_7")", Required}}},
      {"LabelImpact", {{"account", R"("a1")", Required}, {"label", R"("Label_7")", Required}}},
      {"LookUpMessages",
       {{"account", R"("a1")", Required},
        {"mid", R"("<x1@example.com>")", Optional},
        {"entries", R"(["18c2f","18c30"])", Required}}},
      {"TrashMessages", {{"account", R"("a1")", Required}, {"entries", R"(["m1","m2"])", Required}}},
      {"Snooze", {{"key", kKey, Required}, {"until_ms", "1700000000000", Required}}},
      {"AllowImages",
       {{"sender", R"("news@example.com")", Required},
        {"account", R"("a1")", Optional},
        {"added_ms", "1700000000000", Optional}}},
      {"SubmitMail",
       {{"key", kKey, Required},
        {"scope", R"("@inboxes")", Required},
        {"revision", "9", Required},
        {"action", R"({"Label":{"collection":"L1","apply":true}})", Required, true}}},
      {"SubmitMailAll",
       {{"scope", R"("@inboxes")", Required},
        {"revision", "9", Required},
        {"action", R"("Archive")", Required, true},
        {"except", R"([["a1","c2"]])", Required}}},
      {"SubmitMailKeys",
       {{"scope", R"("@starred")", Required},
        {"revision", "9", Required},
        {"action", R"({"Read":true})", Required, true},
        {"keys", R"([{"account":"a1","id":"c1"},["a2","c7"]])", Required}}},
      {"SubmitMailBatch",
       {{"preview", "true", Defaulted},
        {"scope", R"("@inboxes")", Required},
        {"conversations", R"(["c1","c2"])", Required},
        {"action", R"({"Move":{"collection":"INBOX"}})", Optional}}},
      {"SentCounts", {{"account", R"("a1")", Required}}},
      {"Act",
       {{"target", R"({"Thread":{"account":"a1","id":"c1"}})", Required, true},
        {"view", kView, Required},
        {"revision", "3", Required},
        {"edit", R"({"Star":true})", Required, true}}},
      {"FollowUp",
       {{"target", R"({"Draft":{"account":"a1","id":"d1"}})", Required, true},
        {"until_ms", "1700000000000", Required}}},
      {"Mute", {{"key", kKey, Required}, {"on", "true", Required}}},
      {"Block",
       {{"address", R"(" ann@example.com ")", Required},
        {"name", R"("Ann")", Required},
        {"on", "true", Required},
        {"from", kKey, Optional}}},
  };
  return all;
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

std::string full_object(const Kind& k, bool reversed = false) {
  return object_command(
      k, [](size_t) { return true; }, [&](size_t i) { return k.fields[i].json; }, reversed);
}

// {"Kind":[...]} with the first n field values.
std::string array_command(const Kind& k, size_t n) {
  std::string out = "{\"" + std::string(k.name) + "\":[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += i < k.fields.size() ? std::string(k.fields[i].json) : std::string("1");
  }
  return out + "]}";
}

std::string full_of(std::string_view name) {
  for (const auto& k : kinds())
    if (k.name == name) return full_object(k);
  ADD_FAILURE() << "no kind " << name;
  return {};
}

std::string outcome(const cj::ReadResult<Command>& r) { return r ? "(read)" : r.error().text(); }

cj::ReadResult<Command> from_parsed(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return orvel_core::Err(v.error());
  return cj::from_value<Command>(*v);
}

// The message without its position.
std::string bare(std::string m) {
  size_t at = m.rfind(" at line ");
  if (at != std::string::npos) m.resize(at);
  return m;
}

std::string text_outcome(std::string_view in) {
  std::string t = outcome(cj::from_text<Command>(in));
  EXPECT_EQ(t, outcome(cj::from_bytes<Command>(in))) << "text and bytes differ";
  return t;
}

std::string value_outcome(std::string_view in) { return outcome(from_parsed(in)); }

TEST(MailActionCommands, EveryKindReadsAlikeInBothFormsAndFromEverySource) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    const std::string in = full_object(k);
    auto t = cj::from_text<Command>(in);
    ASSERT_TRUE(t) << in << ": " << t.error().text();
    auto b = cj::from_bytes<Command>(in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, *t);
    auto v = from_parsed(in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, *t);
    auto r = cj::from_text<Command>(full_object(k, true));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, *t);
    auto a = cj::from_text<Command>(array_command(k, k.fields.size()));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(*a, *t);
    EXPECT_EQ(value_outcome(array_command(k, k.fields.size())), "invalid type: sequence, expected struct variant");
  }
}

TEST(MailActionCommands, MissingRequiredFieldsAreNamedInDeclaredOrder) {
  for (const auto& k : kinds()) {
    for (size_t i = 0; i < k.fields.size(); ++i) {
      if (k.fields[i].cls != Cls::Required) continue;
      // Every required field from the i-th on is missing.
      const std::string in = object_command(
          k, [&](size_t j) { return j < i || k.fields[j].cls != Cls::Required; },
          [&](size_t j) { return k.fields[j].json; });
      SCOPED_TRACE(in);
      const std::string want = "missing field `" + std::string(k.fields[i].key) + "`";
      EXPECT_EQ(bare(text_outcome(in)), want);
      EXPECT_EQ(value_outcome(in), want);
    }
  }
}

TEST(MailActionCommands, ShortAndLongArraysNameTheKind) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    const size_t n = k.fields.size();
    const std::string expected = "expected struct variant Command::" + std::string(k.name) + " with " +
                                 std::to_string(n) + (n == 1 ? " element" : " elements");
    // An empty array stops at the first field that may not be left out.
    size_t first = 0;
    while (first < n && k.fields[first].cls == Cls::Defaulted) ++first;
    EXPECT_EQ(bare(text_outcome(array_command(k, 0))), "invalid length " + std::to_string(first) + ", " + expected);
    EXPECT_EQ(bare(text_outcome(array_command(k, n - 1))), "invalid length " + std::to_string(n - 1) + ", " + expected);
    EXPECT_EQ(bare(text_outcome(array_command(k, n + 1))), "trailing characters");
    std::string comma = array_command(k, n);
    comma.insert(comma.size() - 2, ",");
    EXPECT_EQ(bare(text_outcome(comma)), "trailing comma");
  }
}

TEST(MailActionCommands, APayloadOfAnotherKindNamesTheVariantFromTextOnly) {
  struct Case {
    std::string_view json;
    std::string_view found;
  };
  const std::vector<Case> cases = {
      {"null", "null"}, {"5", "integer `5`"}, {"true", "boolean `true`"}, {R"("x")", R"(string "x")"}};
  for (const auto& k : kinds()) {
    for (const auto& c : cases) {
      const std::string in = "{\"" + std::string(k.name) + "\":" + std::string(c.json) + "}";
      SCOPED_TRACE(in);
      EXPECT_EQ(bare(text_outcome(in)), "invalid type: " + std::string(c.found) +
                                            ", expected struct variant Command::" + std::string(k.name));
      EXPECT_EQ(value_outcome(in), "invalid type: " + std::string(c.found) + ", expected struct variant");
    }
    const std::string bare_tag = "\"" + std::string(k.name) + "\"";
    SCOPED_TRACE(bare_tag);
    EXPECT_EQ(bare(text_outcome(bare_tag)), "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(value_outcome(bare_tag), "invalid type: unit variant, expected struct variant");
  }
}

TEST(MailActionCommands, NullIsAbsenceOnlyForOptionalFields) {
  for (const auto& k : kinds()) {
    for (size_t i = 0; i < k.fields.size(); ++i) {
      const std::string with_null = object_command(
          k, [](size_t) { return true; },
          [&](size_t j) { return j == i ? std::string_view("null") : k.fields[j].json; });
      SCOPED_TRACE(with_null);
      if (k.fields[i].cls == Cls::Optional) {
        const std::string without = object_command(
            k, [&](size_t j) { return j != i; }, [&](size_t j) { return k.fields[j].json; });
        auto a = cj::from_text<Command>(with_null);
        auto b = cj::from_text<Command>(without);
        ASSERT_TRUE(a) << a.error().text();
        ASSERT_TRUE(b) << b.error().text();
        EXPECT_EQ(*a, *b);
        auto v = from_parsed(with_null);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(*v, *b);
      } else if (k.fields[i].tagged) {
        // A tagged value is a string or an object.
        EXPECT_EQ(bare(text_outcome(with_null)), "expected value");
        EXPECT_EQ(value_outcome(with_null), "invalid type: null, expected string or map");
      } else {
        // Null is a value of the wrong type for a required or defaulted field.
        EXPECT_EQ(bare(text_outcome(with_null)).substr(0, 28), "invalid type: null, expected");
        EXPECT_EQ(value_outcome(with_null).substr(0, 28), "invalid type: null, expected");
      }
    }
  }
}

TEST(MailActionCommands, AFieldGivenTwiceIsRefusedFromText) {
  for (const auto& k : kinds()) {
    for (size_t i = 0; i < k.fields.size(); ++i) {
      // Refused before the second value, never valid here, is looked at.
      const Field& f = k.fields[i];
      std::string in = object_command(
          k, [](size_t) { return true; },
          [&](size_t j) { return j == i ? std::string_view(R"([1,{"x":2}])") : k.fields[j].json; });
      in.insert(in.find('{', 1) + 1,
                "\"" + std::string(f.key) + "\":" + std::string(f.cls == Cls::Optional ? "null" : f.json) + ",");
      SCOPED_TRACE(in);
      EXPECT_EQ(bare(text_outcome(in)), "duplicate field `" + std::string(k.fields[i].key) + "`");
    }
  }
}

TEST(MailActionCommands, KeysOfOtherNamesAreSkippedWhateverTheyHold) {
  for (const auto& k : kinds()) {
    const std::string plain = full_object(k);
    std::string extra = plain;
    extra.insert(extra.find('{', 1) + 1, R"("Extra":[1,{"on":null,"key":[]}],"KEY":null,)");
    SCOPED_TRACE(extra);
    auto a = cj::from_text<Command>(plain);
    auto b = cj::from_text<Command>(extra);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*a, *b);
    auto v = from_parsed(extra);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, *a);
  }
}

list::ViewQuery shelf_view() {
  list::ViewQuery q;
  q.preset = orvel_core::views::PresetId::Shelf;
  q.epoch = 7;
  q.limit = 50;
  return q;
}

TEST(MailActionCommands, FieldsHoldTheirValues) {
  const list::Key key{"a1", "c1"};
  using mail::MailAction;
  struct Case {
    std::string in;
    Command want;
  };
  const std::vector<Case> cases = {
      // Single messages, labels, snooze and images.
      {full_of("ExportMessages"), ExportMessages{key, "m1", "/home/ann/out"}},
      {R"({"ExportMessages":{"key":["a1","c1"],"dir":"/tmp"}})", ExportMessages{key, std::nullopt, "/tmp"}},
      {R"({"ExportMessages":{"key":["a1","c1"],"message":null,"dir":"/tmp"}})",
       ExportMessages{key, std::nullopt, "/tmp"}},
      {R"({"ExportMessages":[["a1","c1"],null,"/tmp"]})", ExportMessages{key, std::nullopt, "/tmp"}},
      // Names are handed on untrimmed; the handler applies the name rules.
      {R"({"CreateLabel":{"account":"a1","name":"  /Work/  "}})", CreateLabel{"a1", "  /Work/  "}},
      {R"({"CreateLabel":{"account":"a1","name":"Work","colour":{"bg":"#fff"}}})", CreateLabel{"a1", "Work"}},
      {R"({"CreateLabel":["",""]})", CreateLabel{"", ""}},
      {full_of("RenameLabel"), RenameLabel{"a1", "Label_7", "Clients"}},
      {R"({"DeleteLabel":["a1","Label_7"]})", DeleteLabel{"a1", "Label_7"}},
      {R"({"LabelImpact":{"label":"Label_7","account":"a1"}})", LabelImpact{"a1", "Label_7"}},
      {R"({"LookUpMessages":{"account":"a1","entries":[]}})", LookUpMessages{"a1", std::nullopt, {}}},
      {full_of("LookUpMessages"), LookUpMessages{"a1", "<x1@example.com>", {"18c2f", "18c30"}}},
      {R"({"TrashMessages":{"account":"a1","entries":[]}})", TrashMessages{"a1", {}}},
      {R"({"TrashMessages":["a1",["m1","m1"]]})", TrashMessages{"a1", {"m1", "m1"}}},
      {R"({"Snooze":{"key":["a1","c1"],"until_ms":-1}})", Snooze{key, -1}},
      {R"({"Snooze":[["a1","c1"],9223372036854775807]})", Snooze{key, INT64_MAX}},
      {R"({"AllowImages":{"sender":"example.com"}})", AllowImages{"example.com", std::nullopt, std::nullopt}},
      {R"({"AllowImages":["example.com",null,null]})", AllowImages{"example.com", std::nullopt, std::nullopt}},
      {full_of("AllowImages"), AllowImages{"news@example.com", "a1", 1700000000000}},
      {R"({"AllowImages":{"sender":"x","added_ms":-9223372036854775808}})",
       AllowImages{"x", std::nullopt, INT64_MIN}},
      // Mail actions.
      {full_of("SubmitMail"), SubmitMail{key, "@inboxes", 9, MailAction::Label{"L1", true}}},
      {R"({"SubmitMail":[["a1","c1"],"@starred",0,{"Trash":null}]})",
       SubmitMail{key, "@starred", 0, MailAction::Trash{}}},
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":18446744073709551615,"action":{"Spam":false}}})",
       SubmitMail{key, "s", UINT64_MAX, MailAction::Spam{false}}},
      {full_of("SubmitMailAll"), SubmitMailAll{"@inboxes", 9, MailAction::Archive{}, {{"a1", "c2"}}}},
      {R"({"SubmitMailAll":{"scope":"s","revision":1,"action":{"Move":["Archive"]},"except":[]}})",
       SubmitMailAll{"s", 1, MailAction::Move{"Archive"}, {}}},
      {full_of("SubmitMailKeys"), SubmitMailKeys{"@starred", 9, MailAction::Read{true}, {key, {"a2", "c7"}}}},
      {R"({"SubmitMailKeys":["s",2,{"Star":false},[]]})", SubmitMailKeys{"s", 2, MailAction::Star{false}, {}}},
      {full_of("SubmitMailBatch"),
       SubmitMailBatch{true, "@inboxes", {"c1", "c2"}, MailAction{MailAction::Move{"INBOX"}}}},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":["c1"]}})",
       SubmitMailBatch{false, "s", {"c1"}, std::nullopt}},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":[],"action":null,"preview":false}})",
       SubmitMailBatch{false, "s", {}, std::nullopt}},
      {R"({"SubmitMailBatch":[false,"s",["c1"],"Archive"]})",
       SubmitMailBatch{false, "s", {"c1"}, MailAction{MailAction::Archive{}}}},
      {R"({"SentCounts":["a1"]})", SentCounts{"a1"}},
      // Local edits, follow-ups, mute and block.
      {full_of("Act"), Act{list::Target::Thread{key}, shelf_view(), 3, mail::Edit::Star{true}}},
      {R"({"Act":{"target":{"Stack":"news"},"view":)" + std::string(kView) + R"(,"revision":0,"edit":"Trash"}})",
       Act{list::Target::Stack{orvel_domain::statics::keep("news")}, shelf_view(), 0, mail::Edit::Trash{}}},
      {R"({"Act":[{"Thread":["a1","c1"]},)" + std::string(kView) + R"(,3,{"Archive":null}]})",
       Act{list::Target::Thread{key}, shelf_view(), 3, mail::Edit::Archive{}}},
      {full_of("FollowUp"), FollowUp{followup::FollowTarget::Draft{"a1", "d1"}, 1700000000000}},
      {R"({"FollowUp":{"target":{"Conversation":["a1","c1"]},"until_ms":-5}})",
       FollowUp{followup::FollowTarget::Conversation{key}, -5}},
      {R"({"FollowUp":[{"Draft":["a1","d1"]},0]})", FollowUp{followup::FollowTarget::Draft{"a1", "d1"}, 0}},
      {R"({"Mute":{"key":["a1","c1"],"on":false,"why":[{"x":1}]}})", Mute{key, false}},
      {full_of("Mute"), Mute{key, true}},
      // The address is handed on with its white space; the handler trims it.
      {full_of("Block"), Block{" ann@example.com ", "Ann", true, key}},
      {R"({"Block":{"address":"a@b","name":"","on":false,"from":null}})", Block{"a@b", "", false, std::nullopt}},
      {R"({"Block":{"address":"a@b","name":"","on":false}})", Block{"a@b", "", false, std::nullopt}},
      {R"({"Block":["a@b","B",true,null]})", Block{"a@b", "B", true, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<Command>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto b = cj::from_bytes<Command>(c.in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.want);
  }
}

TEST(MailActionCommands, ValuesOfTheWrongKindAreRefused) {
  struct Case {
    std::string_view in;
    std::string_view text;   // without the position
    std::string_view value;  // empty: as from text
  };
  const std::vector<Case> cases = {
      // Integers.
      {R"({"Snooze":{"key":["a1","c1"],"until_ms":"1700000000000"}})",
       R"(invalid type: string "1700000000000", expected i64)", ""},
      {R"({"Snooze":{"key":["a1","c1"],"until_ms":1.5}})", "invalid type: floating point `1.5`, expected i64", ""},
      {R"({"Snooze":{"key":["a1","c1"],"until_ms":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64", ""},
      {R"({"Snooze":{"key":{"account":"a1"},"until_ms":1}})", "missing field `id`", ""},
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":-1,"action":"Trash"}})",
       "invalid value: integer `-1`, expected u64", ""},
      {R"({"Act":{"target":{"Stack":"s"},"view":)" R"({"preset":"shelf","route":{"scope":"Inboxes","stack":null,)"
       R"("all":false,"tab":null,"more":false,"open":[]},"epoch":7,"limit":50},"revision":-1,"edit":"Trash"}})",
       "invalid value: integer `-1`, expected u64", ""},
      {R"({"AllowImages":{"sender":"x","added_ms":"now"}})", R"(invalid type: string "now", expected i64)", ""},
      {R"({"FollowUp":{"target":{"Conversation":["a1","c1"]},"until_ms":2.0}})",
       "invalid type: floating point `2.0`, expected i64", ""},
      // Texts, lists and flags.
      {R"({"CreateLabel":{"account":"a1","name":7}})", "invalid type: integer `7`, expected a string", ""},
      {R"({"TrashMessages":{"account":"a1","entries":["m1",2]}})", "invalid type: integer `2`, expected a string",
       ""},
      {R"({"TrashMessages":{"account":"a1","entries":"m1"}})", R"(invalid type: string "m1", expected a sequence)",
       ""},
      {R"({"LookUpMessages":{"account":"a1","mid":5,"entries":[]}})", "invalid type: integer `5`, expected a string",
       ""},
      {R"({"ExportMessages":{"key":["a1","c1"],"dir":null}})", "invalid type: null, expected a string", ""},
      {R"({"Mute":{"key":["a1","c1"],"on":null}})", "invalid type: null, expected a boolean", ""},
      {R"({"Mute":{"key":["a1","c1"],"on":"yes"}})", R"(invalid type: string "yes", expected a boolean)", ""},
      {R"({"SubmitMailBatch":{"preview":null,"scope":"s","conversations":[]}})",
       "invalid type: null, expected a boolean", ""},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":[1]}})", "invalid type: integer `1`, expected a string", ""},
      {R"({"SubmitMailAll":{"scope":"s","revision":1,"action":"Trash","except":[["a1"]]}})",
       "invalid length 1, expected struct Key with 2 elements", ""},
      {R"({"Block":{"address":"a@b","name":"n","on":true,"from":"c1"}})",
       R"(invalid type: string "c1", expected struct Key)", ""},
      // Mail actions.
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":1,"action":"Read"}})",
       "invalid type: unit variant, expected newtype variant", ""},
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":1,"action":"archive"}})",
       "unknown variant `archive`, expected one of `Read`, `Star`, `Archive`, `Trash`, `Spam`, `Label`, `Move`", ""},
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":1,"action":{"Label":{"collection":"L"}}}})",
       "missing field `apply`", ""},
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":1,"action":{"Label":"L"}}})",
       R"(invalid type: string "L", expected struct variant MailAction::Label)",
       R"(invalid type: string "L", expected struct variant)"},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":[],"action":{"Move":[]}}})",
       "invalid length 0, expected struct variant MailAction::Move with 1 element",
       "invalid type: sequence, expected struct variant"},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":[],"action":5}})", "expected value",
       "invalid type: integer `5`, expected string or map"},
      // Targets and edits.
      {R"({"Act":{"target":"Thread"}})", "invalid type: unit variant, expected newtype variant", ""},
      {R"({"Act":{"target":{"Folder":"x"}}})", "unknown variant `Folder`, expected `Thread` or `Stack`", ""},
      {R"({"Act":{"target":{"Stack":5}}})", "invalid type: integer `5`, expected a string", ""},
      {R"({"Act":{"target":{"Thread":{"account":"a1"}}}})", "missing field `id`", ""},
      {R"({"Act":{"edit":{"Spam":true}}})", "unknown variant `Spam`, expected one of `Read`, `Star`, `Archive`, `Trash`",
       ""},
      {R"({"Act":{"edit":{"Read":null}}})", "invalid type: null, expected a boolean", ""},
      // Follow-up targets.
      {R"({"FollowUp":{"target":"Draft","until_ms":1}})", "invalid type: unit variant, expected struct variant", ""},
      {R"({"FollowUp":{"target":{"Thread":["a1","c1"]},"until_ms":1}})",
       "unknown variant `Thread`, expected `Conversation` or `Draft`", ""},
      {R"({"FollowUp":{"target":{"Draft":{"account":"a1"}},"until_ms":1}})", "missing field `id`", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = text_outcome(c.in);
    EXPECT_EQ(bare(t), c.text);
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(value_outcome(c.in), c.value.empty() ? c.text : c.value);
  }
}

TEST(MailActionCommands, RefusalsWithTheirPositions) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {R"({"CreateLabel":{}})", "missing field `account` at line 1 column 17"},
      {R"({"CreateLabel":{"account":"a1"}})", "missing field `name` at line 1 column 31"},
      {R"({"RenameLabel":{"account":"a1","label":"L","name":"x","name":5}})",
       "duplicate field `name` at line 1 column 60"},
      {R"({"Block":{"address":"a@b","on":true}})", "missing field `name` at line 1 column 36"},
      {R"({"Block":{}})", "missing field `address` at line 1 column 11"},
      {R"({"AllowImages":["x"]})",
       "invalid length 1, expected struct variant Command::AllowImages with 3 elements at line 1 column 20"},
      {R"({"SubmitMailBatch":[]})",
       "invalid length 1, expected struct variant Command::SubmitMailBatch with 4 elements at line 1 column 21"},
      {R"({"SentCounts":["a1","a2"]})", "trailing characters at line 1 column 21"},
      {R"({"SentCounts":[]})",
       "invalid length 0, expected struct variant Command::SentCounts with 1 element at line 1 column 16"},
      {R"({"Snooze":5})", "invalid type: integer `5`, expected struct variant Command::Snooze at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text_outcome(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvel_api::command::testing
