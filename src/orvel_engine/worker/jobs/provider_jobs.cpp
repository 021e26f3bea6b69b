#include "orvel_engine/worker/jobs/provider_jobs.hpp"

#include "orvel_engine/worker/accounts/google_signin.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace provider_jobs {

// Opens the source and makes the one call; an open failure makes no call.
template <class T, class Call>
asio::awaitable<Result<T, Fault>> one_call(const ProviderCall& call, Call make) {
  if (!call.opener) co_return Err(Fault(Fault::Invalid{}));
  auto opening = call.opener->source(call.remote, call.profile);
  auto source = co_await std::move(opening);
  if (!source) co_return Err(std::move(source).error());
  auto got = co_await make(**source);
  if (!got) co_return Err(Fault::from(got.error()));
  co_return std::move(*got);
}

// Discovers the call's address; a Google provider becomes the sign-in hint.
asio::awaitable<orvel_api::provider::Discovery> discovered(DiscoveryCall& call) {
  auto finding = call.discoverer->discover(std::move(call.address), call.public_only);
  auto found = co_await std::move(finding);
  if (found.provider == orvel_api::provider::ProviderKind::Google) google::keep_google_hint(found.address);
  co_return found;
}

}  // namespace provider_jobs

asio::awaitable<Done> send_as_job(ProviderCall call) {
  auto outcome = co_await provider_jobs::one_call<std::vector<orvel_source::SendAs>>(
      call, [](orvel_source::Source& s) { return s.send_as(); });
  co_return Done(Done::SendAs{call.request, std::move(call.account), call.generation, std::move(outcome)});
}

asio::awaitable<Done> send_as_for_check_job(ProviderCall call) {
  auto outcome = co_await provider_jobs::one_call<std::vector<orvel_source::SendAs>>(
      call, [](orvel_source::Source& s) { return s.send_as(); });
  co_return Done(Done::SendAsForCheck{call.request, std::move(call.account), call.generation, std::move(outcome)});
}

asio::awaitable<Done> compose_headers_job(ProviderCall call, std::string parent) {
  auto outcome = co_await provider_jobs::one_call<orvel_source::MailHeaders>(
      call, [&parent](orvel_source::Source& s) { return s.compose_headers(parent); });
  co_return Done(Done::ComposeHeaders{call.request, std::move(call.account), call.generation, std::move(parent),
                                      std::move(outcome)});
}

asio::awaitable<Done> discover_job(DiscoveryCall call) {
  auto found = co_await provider_jobs::discovered(call);
  co_return Done(call.request, Outcome(Answer(Answer::Discovered{std::move(found)})));
}

asio::awaitable<Done> discover_account_job(DiscoveryCall call, std::vector<orvel_api::accounts::ClientFit> fits) {
  auto found = co_await provider_jobs::discovered(call);
  if (found.provider != orvel_api::provider::ProviderKind::Google) fits.clear();
  co_return Done(call.request, Outcome(Answer(Answer::DiscoveredAccount{std::move(found), std::move(fits)})));
}

asio::awaitable<Done> draft_after_body_job(std::uint64_t request, std::string account, std::string draft,
                                           orvel_core::task::OneshotReceiver<Outcome> body) {
  auto answer = co_await body.async_wait();
  Outcome outcome = answer ? std::move(*answer) : Outcome(Err(Fault(Fault::Closed{})));
  co_return Done(Done::DraftAfterBody{request, std::move(account), std::move(draft), std::move(outcome)});
}

}  // namespace orvel_engine::worker
