// Fuzzes what the agent server and its registration files can hand the
// engine: models answers, text generation answers, decision answers, stored
// model lines and Retry-After values, and the question built from a
// message's text. Never crash, and keep the promised shape: models with an
// id and a provider, model lines that read back to the same model, retry
// times that are never negative, verdicts with a known kind and values from
// 0 to 1, and a question that is JSON and never longer than its parts.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"
#include "orvel_engine/worker/agents/classify.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_text/utf8.hpp"

namespace {

using namespace orvel_engine::worker::morvane;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto models = read_models_answer(text)) {
    for (const auto& m : *models) {
      require(!m.id.empty() && !m.provider.empty());
      if (m.provider.find('\t') == std::string::npos && m.id.find('\t') == std::string::npos &&
          m.name.find('\t') == std::string::npos && m.name.find('\n') == std::string::npos) {
        auto back = parse_model(model_line(m));
        require(back && *back == m);
      }
    }
  }
  (void)read_written(text);
  for (const auto& m : read_models(text)) require(!m.provider.empty() && !m.id.empty());
  require(retry_after(std::string(text), 1'700'000'000'000) >= 0);
  if (auto verdict = answers(text)) {
    require(verdict->important >= 0 && verdict->important <= 1);
    require(verdict->confidence >= 0 && verdict->confidence <= 1);
    require(std::find(std::begin(kKinds), std::end(kKinds), verdict->kind) != std::end(kKinds));
  }
  orvel_store::verdict::Letter letter;
  letter.author = std::string(text.substr(0, text.size() / 4));
  letter.subject = std::string(text.substr(text.size() / 4, text.size() / 4));
  letter.text = std::string(text.substr(text.size() / 2));
  const std::string question = input(letter);
  require(question.size() <= letter.author.size() + letter.subject.size() + letter.text.size() + 64);
  if (orvel_text::valid_utf8(question)) {
    auto body = decision_request({"morvane", "m1", "M1"}, question);
    require(body && orvel_core::json::parse(*body));
  }
  return 0;
}
