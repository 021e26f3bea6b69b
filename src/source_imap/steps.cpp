#include "source_imap/steps.hpp"

#include <chrono>
#include <cstdio>
#include <variant>

#include "orvel_core/task/carried.hpp"
#include "source_imap/common.hpp"

namespace source_imap {

namespace asio = boost::asio;
using orvel_source::SourceError;

SourceError at_stage(SourceError error, std::string_view command, std::string_view detail) {
  if (std::holds_alternative<SourceError::Protocol>(error.v)) return reply_problem(command, detail);
  return error;
}

asio::awaitable<void> with_stage_progress(std::shared_ptr<orvel_source::download::Progress> progress,
                                          asio::awaitable<void> work) {
  auto scope = std::make_shared<const StageProgress>(StageProgress{std::move(progress)});
  co_await orvel_core::task::run_carrying(std::move(scope), std::move(work));
}

asio::awaitable<void> stage(orvel_domain::statics::Kept name, std::optional<orvel_source::download::Counts> counts) {
  const auto scope = co_await orvel_core::task::carried<StageProgress>();
  if (!scope || !scope->progress) co_return;
  scope->progress->stage(name, counts);
}

std::string imap_day(int64_t ms) {
  using namespace std::chrono;
  const year_month_day day{floor<days>(sys_time<milliseconds>(milliseconds(ms)))};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%02u-%s-%d", static_cast<unsigned>(day.day()),
                              kMonths[static_cast<unsigned>(day.month()) - 1], static_cast<int>(day.year()));
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace source_imap
