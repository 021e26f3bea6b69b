#include "orvel_engine/worker/agents/ask_write.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/read/ask.hpp"

namespace orvel_engine::worker::asking {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::know::KnowAnswer;

asio::awaitable<std::optional<std::string>> reply_within(morvane::PromptCall call, morvane::Client client,
                                                         std::string prompt,
                                                         std::chrono::steady_clock::duration limit) {
  std::optional<std::string> reply;
  if (!call) co_return reply;
  // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
  auto asking = call(std::move(client), std::move(prompt));
  auto handle = task::spawn(co_await asio::this_coro::executor, std::move(asking));
  auto ended = co_await task::select(task::join(handle), task::sleep_for(limit));
  if (auto* joined = std::get_if<0>(&ended)) {
    if (*joined && **joined) reply = std::move(***joined);
  } else {
    // Past the limit the reply is no longer waited for.
    handle.abort();
  }
  co_return reply;
}

asio::awaitable<Done> write_job(morvane::PromptCall call, morvane::Client client, orvel_api::know::Asked asked,
                                std::string prompt, std::uint64_t request,
                                std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t started,
                                std::chrono::steady_clock::duration limit) {
  auto waiting = reply_within(std::move(call), std::move(client), std::move(prompt), limit);
  std::optional<std::string> reply = co_await std::move(waiting);
  // A connect or disconnect since the start: the reply is not used.
  if (!generation || generation->load() != started) reply.reset();
  asked = knowing::finish_asked(std::move(asked), reply);
  co_return Done(request, Outcome(Answer(Answer::Know{KnowAnswer(KnowAnswer::Asked{std::move(asked)})})));
}

}  // namespace orvel_engine::worker::asking
