#include "orvel_engine/worker/agents/classify.hpp"

#include <algorithm>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_engine::worker::morvane {

namespace json = orvel_core::json;

namespace classify_wire {


// ---- the request ----

struct ModelRef {
  std::string id;
  std::string provider;
  static constexpr json::FieldOpts json_fields[] = {{"provider", "providerID"}};
};
ORVEL_RECORD(ModelRef, id, provider)

struct Input {
  std::string type;
  std::string text;
};
ORVEL_RECORD(Input, type, text)

struct Choice {
  std::string value;
  std::string description;
};
ORVEL_RECORD(Choice, value, description)

// Both questions: the yes-or-no one has no choices.
struct Question {
  std::string type;
  std::string name;
  std::string instructions;
  std::optional<std::vector<Choice>> choices;
  static constexpr json::FieldOpts json_fields[] = {
      {"choices", {}, json::Presence::Auto, json::Omit::WhenNone}};
};
ORVEL_RECORD(Question, type, name, instructions, choices)

struct Ask {
  ModelRef model;
  std::vector<Input> input;
  std::vector<Question> questions;
};
ORVEL_RECORD(Ask, model, input, questions)

constexpr std::string_view kDescriptions[] = {
    "Someone wrote to the person themselves.",
    "Someone expects the person to do or answer something.",
    "A notice, receipt or status from a service the person uses.",
    "A promotion, newsletter or offer sent to many people.",
    "Someone selling something the person did not ask about.",
};

std::vector<Question> questions() {
  std::vector<Choice> choices;
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    choices.push_back(Choice{std::string(kKinds[i]), std::string(kDescriptions[i])});
  return {
      Question{"predicate", "important", "This message needs the person's own attention today.", std::nullopt},
      Question{"choice", "kind", "What kind of message this is, from the person's point of view.",
               std::move(choices)},
  };
}

// ---- the answer ----

struct AnswerRow {
  std::string type;
  std::optional<double> probability;
  std::optional<std::string> choice;
  std::optional<double> confidence;
  // In the array form the later members may be left off.
  static constexpr json::FieldOpts json_fields[] = {{"probability", {}, json::Presence::Defaulted},
                                                    {"choice", {}, json::Presence::Defaulted},
                                                    {"confidence", {}, json::Presence::Defaulted}};
};
ORVEL_RECORD(AnswerRow, type, probability, choice, confidence)

struct Data {
  std::vector<AnswerRow> answers;
  static constexpr json::FieldOpts json_fields[] = {{"answers", {}, json::Presence::Required}};
};
ORVEL_RECORD(Data, answers)

struct Reply {
  Data data;
  static constexpr json::FieldOpts json_fields[] = {{"data", {}, json::Presence::Required}};
};
ORVEL_RECORD(Reply, data)

// From 0 to 1 inclusive; NaN is neither.
bool unit(double v) { return v >= 0.0 && v <= 1.0; }

// Where a web address written at `at` ends: before the first white space,
// quote, parenthesis or angle bracket, or at the end of the text.
std::size_t address_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'' || c == ')' || c == '<' || c == '>') return i;
    char32_t cp = 0;
    const std::size_t len = orvel_text::next_char(text, i, cp);
    if (orvel_text::is_white_space(cp)) return i;
    i += len;
  }
  return text.size();
}

// The text with the query of every web address cut off.
std::string without_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t secure = text.find("https://");
    const std::size_t plain = text.find("http://");
    const std::size_t at = std::min(secure, plain);
    if (at == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, at);
    const std::size_t end = address_end(text, at);
    const std::string_view address = text.substr(at, end - at);
    out += address.substr(0, address.find('?'));
    text.remove_prefix(end);
  }
}

}  // namespace classify_wire

std::string input(const orvel_store::verdict::Letter& letter) {
  using namespace classify_wire;
  std::string out;
  const std::string_view author = orvel_text::trim_white_space(letter.author);
  const std::string_view endpoint = orvel_text::trim_white_space(letter.endpoint);
  if (!author.empty() && !endpoint.empty()) {
    out += "From: ";
    out += author;
    out += " <";
    out += endpoint;
    out += ">\n";
  } else if (!author.empty() || !endpoint.empty()) {
    out += "From: ";
    out += author.empty() ? endpoint : author;
    out += "\n";
  }
  out += "Subject: ";
  out += orvel_text::trim_white_space(letter.subject);
  out += "\n";
  out += letter.direct ? "Direct: yes\n" : "Direct: no\n";
  out += letter.unsubscribe ? "Unsubscribe: yes\n" : "Unsubscribe: no\n";
  out += "\n";
  out += without_queries(letter.text);
  return out;
}

std::optional<std::string> decision_request(const orvel_api::answer::MorvaneModel& model, std::string_view text) {
  using namespace classify_wire;
  if (!orvel_text::valid_utf8(text) || !orvel_text::valid_utf8(model.id) || !orvel_text::valid_utf8(model.provider))
    return std::nullopt;
  Ask ask{ModelRef{model.id, model.provider}, {Input{"text", std::string(text)}}, questions()};
  return json::to_text(ask);
}

std::optional<Classified> answers(std::string_view body) {
  using namespace classify_wire;
  auto reply = json::from_text<Reply>(body);
  if (!reply) return std::nullopt;
  bool predicate = false;
  std::optional<double> probability;
  std::optional<std::pair<std::string, double>> chosen;
  for (auto& row : reply->data.answers) {
    if (row.type == "predicate") {
      predicate = true;
      probability = row.probability;
    } else if (row.type == "choice" && row.choice && row.confidence) {
      chosen.emplace(std::move(*row.choice), *row.confidence);
    }
  }
  if (!predicate || !probability || !chosen) return std::nullopt;
  if (!unit(*probability) || !unit(chosen->second)) return std::nullopt;
  if (std::find(std::begin(kKinds), std::end(kKinds), chosen->first) == std::end(kKinds)) return std::nullopt;
  return Classified{std::move(chosen->first), *probability, chosen->second};
}

}  // namespace orvel_engine::worker::morvane
