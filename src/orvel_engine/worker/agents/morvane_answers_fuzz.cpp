// Fuzzes what the agent server and its registration files can hand the
// engine: models answers, text generation answers, stored model lines and
// Retry-After values. Never crash, and keep the promised shape: models
// with an id and a provider, model lines that read back to the same model,
// and retry times that are never negative.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"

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
  return 0;
}
