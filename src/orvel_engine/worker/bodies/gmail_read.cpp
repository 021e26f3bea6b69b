// A Gmail account's body read: the message made into its parts through the
// account's shared client (at the lane the job runs under), holding one of the
// account's three body-read permits (shared with whole-conversation reads)
// for as long as it reads.

#include <iostream>

#include "orvel_engine/worker/bodies/bodies.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/parts/materialize.hpp"
#include "source_gmail/parts/node.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::SourceError;

std::string_view gmail_plan(std::optional<std::uint32_t> size) {
  return !size || *size <= kBoundedFull ? "bounded-full" : "targeted";
}

namespace gmail_read_detail {

// The placeholder part of a message whose part list is not stored yet.
constexpr std::string_view kManifest = "gmail-manifest";

asio::awaitable<Result<Bodies, SourceError>> read_message(const BodyJob& job, source_gmail::Gmail& gmail) {
  const auto& api = gmail.api();
  auto permit = co_await api->read_permits.acquire();
  if (!permit) co_return Err(SourceError(SourceError::Offline{}));
  auto checked = co_await gmail.verify_identity();
  if (!checked) co_return Err(std::move(checked).error());
  auto native_view = gmail.native(job.message);
  if (!native_view) co_return Err(native_view.error());
  const std::string native(*native_view);

  std::string part = job.parts.front();
  std::optional<std::uint32_t> size = job.size;
  if (job.background && part == kManifest && !size) {
    // What the message holds decides what to ask for first.
    auto fetching = gmail.fetch(native, true);
    auto message = co_await std::move(fetching);
    if (!message) co_return Err(std::move(message).error());
    size = message->size_estimate;
    std::optional<std::string_view> hint;
    if (message->payload) hint = source_gmail::parts::root_hint(*message->payload);
    part = std::string(hint.value_or(source_gmail::parts::kComplex));
  }

  bool bounded = false;
  if (!job.background) {
    const std::string_view plan = gmail_plan(size);
    bounded = plan == "bounded-full";
    if (api->tracing.load())
      std::cerr << "reader_plan=" << plan << " size_estimate=" << (size ? std::to_string(*size) : "unknown")
                << '\n';
  }
  auto reading = source_gmail::http::demand_read(
      !job.background,
      source_gmail::parts::materialize(std::nullopt, api, native, part, job.cap, bounded, !job.background));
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
