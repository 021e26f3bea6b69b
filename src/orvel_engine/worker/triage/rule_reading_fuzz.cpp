// Fuzzes the reading of a rule sentence by the agent server on any bytes:
// the first line is the sentence, the rest the server's decision answer.
// Never crash; the words offered are never empty, "none" or repeated and
// stay within their bounds; the request writes as JSON that reads back
// equal; a merged reading keeps the plain reading in front, its unread
// words untouched, and adds only what was offered, each kind at most once.
// Inputs are cut at 64 KiB so one run stays short.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_api/rules_read.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_engine/worker/triage/rule_reading.hpp"

namespace {

namespace json = orvel_core::json;
namespace rules = orvel_api::rules;
using namespace orvel_engine::worker::autopilot;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "rule_reading_fuzz: %s\n", what);
  std::abort();
}

constexpr std::size_t kMaxInput = 64 * 1024;

void check_words(const std::vector<std::string>& words, std::size_t most) {
  if (words.size() > most) die("too many words offered");
  std::set<std::string> seen;
  for (const auto& w : words) {
    if (w.empty() || w == "none") die("an empty word or none offered");
    if (!seen.insert(w).second) die("a word offered twice");
  }
}

bool offered(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));
  const std::size_t cut = std::min(in.find('\n'), in.size());
  const std::string_view sentence = in.substr(0, cut);
  const std::string_view reply = cut < in.size() ? in.substr(cut + 1) : std::string_view();

  const Offered words = offered_words(sentence);
  check_words(words.senders, 8);
  check_words(words.labels, 30);

  const json::Value request = rule_request(sentence, {"morvane", "morvane-quick", "Quick"});
  const std::string text = json::to_text(request);
  if (text.find('\n') != std::string::npos) die("the request is not compact");
  auto back = json::parse(text);
  if (!back || json::to_text(*back) != text) die("the request does not read back");

  auto answer = json::parse(reply);
  if (!answer || !answer->is_object()) return 0;
  const json::Value* got = answer->find("data");
  const json::Value* list = got && got->is_object() ? got->find("answers") : nullptr;
  if (!list || !list->is_array()) return 0;
  const rules::Reading plain = rules::read(sentence);
  const auto merged = merge_rule(plain, request, list->as_array());
  if (!merged) return 0;
  if (merged->unread != plain.unread) die("the unread words changed");
  if (merged->when.size() < plain.when.size() || merged->then.size() < plain.then.size())
    die("the plain reading lost a part");
  if (!std::equal(plain.when.begin(), plain.when.end(), merged->when.begin()) ||
      !std::equal(plain.then.begin(), plain.then.end(), merged->then.begin()))
    die("the plain reading is not kept in front");
  if (merged->when.size() + merged->then.size() == plain.when.size() + plain.then.size())
    die("a merged reading that adds nothing");
  std::set<std::size_t> kinds;
  for (std::size_t i = plain.when.size(); i < merged->when.size(); ++i) {
    const auto& c = merged->when[i].v;
    if (!kinds.insert(c.index()).second) die("a condition added twice");
    if (const auto* from = std::get_if<rules::Condition::From>(&c); from && !offered(words.senders, from->value))
      die("a sender that was not offered");
  }
  kinds.clear();
  for (std::size_t i = plain.then.size(); i < merged->then.size(); ++i) {
    const auto& a = merged->then[i].v;
    if (!kinds.insert(a.index()).second) die("an action added twice");
    if (const auto* label = std::get_if<rules::Action::Label>(&a); label && !offered(words.labels, label->value))
      die("a label that was not offered");
  }
  return 0;
}
