// A Gmail account's body read: the message made into its parts through the
// account's shared client (at the lane the job runs under), holding one of the
// account's three body-read permits (shared with whole-conversation reads)
// for as long as it reads.

#include "orvel_engine/worker/bodies/bodies.hpp"
#include "source_gmail/gmail.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;
using orvel_api::fault::Fault;
using orvel_source::SourceError;

namespace gmail_read_detail {

asio::awaitable<Result<Bodies, SourceError>> read_message(const BodyJob& job, source_gmail::Gmail& gmail) {
  auto reading = gmail.materialize_sized(job.message, job.parts.front(), job.cap, job.size, !job.background);
  auto parts = co_await std::move(reading);
  if (!parts) {
    if (job.background && std::holds_alternative<SourceError::Limit>(parts.error().v))
      co_return Bodies(Bodies::Capped{});
    co_return Err(std::move(parts).error());
  }
  co_return Bodies(Bodies::Gmail{std::move(*parts)});
}

}  // namespace gmail_read_detail

asio::awaitable<Result<Bodies, Fault>> read_gmail(const BodyJob& job) {
  auto gmail = job.remote ? gmail_source(*job.remote) : nullptr;
  if (!gmail || job.parts.empty()) co_return Err(Fault(Fault::Invalid{}));
  auto reading = gmail_read_detail::read_message(job, *gmail);
  auto read = co_await std::move(reading);
  if (!read) co_return Err(Fault::from(read.error()));
  co_return std::move(*read);
}

}  // namespace orvel_engine::worker
