#include "orvel_engine/worker/triage/rule_reading.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_text/space.hpp"

namespace orvel_engine::worker::autopilot {

namespace json = orvel_core::json;
namespace rules = orvel_api::rules;
namespace uni = orvel_core::unicode;
using json::Value;

namespace {

constexpr std::size_t kSendersMost = 8;
constexpr std::size_t kLabelsMost = 30;
constexpr double kChoiceSure = 0.6;
constexpr double kPredicateSure = 0.7;

void offer(std::vector<std::string>& to, std::string word, std::size_t most) {
  if (word.empty() || to.size() >= most || word == "none" || std::find(to.begin(), to.end(), word) != to.end())
    return;
  to.push_back(std::move(word));
}

bool alnum(char32_t c) { return uni::is_alphanumeric(c); }

char32_t closer_of(char32_t c) {
  switch (c) {
    case U'"':
      return U'"';
    case U'\'':
      return U'\'';
    case 0x2018:
      return 0x2019;
    case 0x201C:
      return 0x201D;
    default:
      return 0;
  }
}

void quoted_phrases(std::string_view s, std::vector<std::string>& labels) {
  std::optional<char32_t> closer;
  std::size_t opened_at = 0;
  char32_t before = 0;
  bool first = true;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = uni::decode(s, i);
    const std::size_t next = i + d.len;
    if (!closer) {
      const char32_t close = closer_of(d.c);
      if (close && (first || !alnum(before))) {
        closer = close;
        opened_at = next;
      }
    } else if (d.c == *closer) {
      // An apostrophe inside a word ("don't") closes nothing.
      const bool apostrophe = d.c == U'\'' || d.c == 0x2019;
      if (!apostrophe || next >= s.size() || !alnum(uni::decode(s, next).c)) {
        offer(labels, std::string(orvel_text::trim_white_space(s.substr(opened_at, i - opened_at))), kLabelsMost);
        closer.reset();
      }
    }
    before = d.c;
    first = false;
    i = next;
  }
}

// The first character of `word` is a capital.
bool capital(std::string_view word) {
  const char32_t c = uni::decode(word, 0).c;
  return (c >= U'A' && c <= U'Z') || uni::is_uppercase(c);
}

// `word` without the characters at either end that are neither letters,
// digits nor "@".
std::string_view inner(std::string_view word) {
  const auto kept = [](char32_t c) { return c == U'@' || alnum(c); };
  while (!word.empty() && !kept(uni::decode(word, 0).c)) word.remove_prefix(uni::decode(word, 0).len);
  while (!word.empty()) {
    std::size_t start = 0;
    const auto d = uni::decode_before(word, word.size(), start);
    if (kept(d.c)) break;
    word = word.substr(0, start);
  }
  return word;
}

Value choice(std::string_view description, std::string_view value) {
  return Value(json::Object{{"description", Value(description)}, {"value", Value(value)}});
}

Value choice_question(std::string_view name, std::string_view instructions, json::Array choices) {
  return Value(json::Object{{"choices", Value(choices)},
                            {"instructions", Value(instructions)},
                            {"name", Value(name)},
                            {"type", Value("choice")}});
}

Value predicate(std::string_view name, std::string_view instructions) {
  return Value(json::Object{{"instructions", Value(instructions)}, {"name", Value(name)}, {"type", Value("predicate")}});
}

json::Array words_offered(std::span<const std::string> words) {
  json::Array out{choice("None specified.", "none")};
  for (const auto& w : words) out.push_back(choice(w, w));
  return out;
}

std::optional<double> number(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_unsigned()) return static_cast<double>(v->as_unsigned());
  if (v->is_signed()) return static_cast<double>(v->as_signed());
  return std::nullopt;
}

std::optional<std::string_view> text(const Value& v, std::string_view key) {
  const Value* got = v.is_object() ? v.find(key) : nullptr;
  if (!got || !got->is_string()) return std::nullopt;
  return got->as_string();
}

// Present probabilities and confidences lie in [0, 1], and `field` reaches `sure`.
bool sure_enough(const Value& answer, std::string_view field, double sure) {
  for (std::string_view key : {"probability", "confidence"}) {
    const Value* v = answer.find(key);
    if (!v) continue;
    auto n = number(v);
    if (!n || *n < 0 || *n > 1) return false;
  }
  auto n = number(answer.find(field));
  return n && *n >= sure;
}

// The choice answer to question `q`, when it counts.
std::optional<std::string> counted_choice(const Value& request, std::size_t q, const Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto chosen = text(answer, "choice");
  if (!chosen || text(answer, "type") != std::optional<std::string_view>("choice")) return std::nullopt;
  if (*chosen == "any" || *chosen == "none" || !sure_enough(answer, "confidence", kChoiceSure)) return std::nullopt;
  const Value* questions = request.find("questions");
  if (!questions || !questions->is_array() || questions->as_array().size() <= q) return std::nullopt;
  const Value* choices = questions->as_array()[q].find("choices");
  if (!choices || !choices->is_array()) return std::nullopt;
  for (const auto& c : choices->as_array())
    if (text(c, "value") == chosen) return std::string(*chosen);
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, rules::MailKind>, 7> kKinds = {{
    {"person", rules::MailKind::Person},
    {"receipt", rules::MailKind::Receipt},
    {"delivery", rules::MailKind::Delivery},
    {"newsletter", rules::MailKind::Newsletter},
    {"notification", rules::MailKind::Notification},
    {"promotion", rules::MailKind::Promotion},
    {"social", rules::MailKind::Social},
}};

}  // namespace

Offered offered_words(std::string_view sentence) {
  Offered out;
  quoted_phrases(sentence, out.labels);
  bool first = true;
  std::size_t start = std::string_view::npos;
  const auto take = [&](std::string_view piece) {
    const std::string_view word = inner(piece);
    if (word.empty()) return;
    const bool capitalised = !first && capital(word);
    first = false;
    if (word.find('@') == std::string_view::npos && word.find('.') == std::string_view::npos && !capitalised) return;
    offer(out.senders, std::string(word), kSendersMost);
    if (capitalised) offer(out.labels, std::string(word), kLabelsMost);
  };
  for (std::size_t i = 0; i < sentence.size();) {
    const auto d = uni::decode(sentence, i);
    if (uni::is_white_space(d.c)) {
      if (start != std::string_view::npos) take(sentence.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) take(sentence.substr(start));
  return out;
}

Value rule_request(std::string_view sentence, const orvel_api::answer::MorvaneModel& model) {
  const Offered words = offered_words(sentence);
  json::Array kinds{choice("Any kind of email.", "any"),
                    choice("Mail from a person", "person"),
                    choice("A receipt", "receipt"),
                    choice("A delivery update", "delivery"),
                    choice("A newsletter", "newsletter"),
                    choice("A notification", "notification"),
                    choice("A promotion", "promotion"),
                    choice("A social update", "social")};
  json::Array questions{
      choice_question("kind", "Which kind of email the rule is for; any when it names no kind.", std::move(kinds)),
      choice_question("sender", "Who the email the rule is for comes from; none when it doesn't say.",
                      words_offered(words.senders)),
      choice_question("label", "The label the rule puts on the email; none when it puts none.",
                      words_offered(words.labels)),
      predicate("done", "The rule takes the email out of the inbox (archive it, mark it done)."),
      predicate("star", "The rule stars or flags the email."),
      predicate("read", "The rule marks the email as read."),
  };
  std::string said = "Rule: ";
  said += sentence;
  json::Array input{Value(json::Object{{"text", Value(said)}, {"type", Value("text")}})};
  return Value(json::Object{{"input", Value(input)},
                            {"model", Value(json::Object{{"id", Value(model.id)}, {"providerID", Value(model.provider)}})},
                            {"questions", Value(questions)}});
}

std::optional<rules::Reading> merge_rule(const rules::Reading& plain, const Value& request, json::Elements answers) {
  if (answers.size() != 6) return std::nullopt;
  rules::Reading out = plain;
  bool added = false;
  const auto has_condition = [&](auto tag) {
    using T = decltype(tag);
    return std::any_of(plain.when.begin(), plain.when.end(),
                       [](const rules::Condition& c) { return std::holds_alternative<T>(c.v); });
  };
  const auto has_action = [&](auto tag) {
    using T = decltype(tag);
    return std::any_of(plain.then.begin(), plain.then.end(),
                       [](const rules::Action& a) { return std::holds_alternative<T>(a.v); });
  };
  if (!has_condition(rules::Condition::Kind{}))
    if (auto kind = counted_choice(request, 0, answers[0]))
      for (const auto& [name, value] : kKinds)
        if (name == *kind) {
          out.when.push_back(rules::Condition::Kind{value});
          added = true;
        }
  if (!has_condition(rules::Condition::From{}))
    if (auto sender = counted_choice(request, 1, answers[1])) {
      out.when.push_back(rules::Condition::From{std::move(*sender)});
      added = true;
    }
  if (!has_action(rules::Action::Label{}))
    if (auto label = counted_choice(request, 2, answers[2])) {
      out.then.push_back(rules::Action::Label{std::move(*label)});
      added = true;
    }
  const auto predicate_holds = [&](const Value& answer) {
    return answer.is_object() && text(answer, "type") == std::optional<std::string_view>("predicate") &&
           sure_enough(answer, "probability", kPredicateSure);
  };
  if (!has_action(rules::Action::Done{}) && predicate_holds(answers[3])) {
    out.then.push_back(rules::Action::Done{});
    added = true;
  }
  if (!has_action(rules::Action::Star{}) && predicate_holds(answers[4])) {
    out.then.push_back(rules::Action::Star{});
    added = true;
  }
  if (!has_action(rules::Action::Read{}) && predicate_holds(answers[5])) {
    out.then.push_back(rules::Action::Read{});
    added = true;
  }
  if (!added) return std::nullopt;
  return out;
}

boost::asio::awaitable<Done> read_rule(morvane::HttpCall call, morvane::Client client, Value request,
                                       rules::Reading plain, std::uint64_t id, std::uint64_t generation) {
  Done::RuleRead out{id, generation, std::move(plain), std::nullopt};
  if (call) {
    // The client's own five-second limit bounds the whole exchange.
    morvane::Request post{"POST", std::string(kDecisionsRoute), json::to_text(request), std::chrono::seconds(5)};
    // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
    auto asking = call(std::move(client), std::move(post));
    auto answered = co_await std::move(asking);
    if (answered && answered->status >= 200 && answered->status <= 299 &&
        answered->body.size() <= morvane::kBodyLimit) {
      if (auto reply = json::parse(answered->body); reply && reply->is_object()) {
        const Value* data = reply->find("data");
        const Value* answers = data && data->is_object() ? data->find("answers") : nullptr;
        if (answers && answers->is_array()) out.merged = merge_rule(out.plain, request, answers->as_array());
      }
    }
  }
  co_return Done(std::move(out));
}

}  // namespace orvel_engine::worker::autopilot
