#pragma once

// The HTTP side of the agent server: the exchange every call to it shares
// (Basic authentication as "morvane", JSON bodies, no redirects, answer
// bodies of at most kBodyLimit, 5 s unless a call sets its own limit), the
// models request, text generation, and the reading of their answers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_engine/worker/agents/morvane.hpp"

namespace source_gmail::http {
class HttpClient;
}

namespace orvel_engine::worker::morvane {

// The route of the models request and of text generation.
inline constexpr std::string_view kModelsRoute = "/api/model?types=decision";
inline constexpr std::string_view kWriteRoute = "/api/experimental/generate/text";
// How long text generation is waited for.
inline constexpr std::chrono::milliseconds kWriteLimit{30000};

// The models of a models answer, in the server's order, without those whose
// id is empty; none when the body is not a models answer.
std::optional<std::vector<MorvaneModel>> read_models_answer(std::string_view body);
// The text of a text generation answer; none when the body is not one.
std::optional<std::string> read_written(std::string_view body);
// The value of the Authorization header for the server's password.
orvel_core::SecretText basic_authorization(const orvel_core::SecretText& password);

// The exchange over `client`: Unreachable when no answer came (or in time),
// BadAnswer when its body was over the limit.
HttpCall http_over(std::shared_ptr<source_gmail::http::HttpClient> client);
// The exchange over an HTTP client built when it is first needed and shared
// from then on; Unreachable while it cannot be built.
HttpCall shared_http();
// The models request over `http`: Password for 401 or 403, BadAnswer for any
// other status outside 2xx or a body that is not a models answer.
ModelsCall models_over(HttpCall http);
// Text generation over `http`, waited for kWriteLimit: the text written, or
// the same failures as the models request.
PromptCall prompt_over(HttpCall http);

// Gives the connection state its calls over one shared HTTP client.
void install_http(Open& open);

}  // namespace orvel_engine::worker::morvane
