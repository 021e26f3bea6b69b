// Until the one-click request client is part of this engine, the job sends
// nothing and ends the request Invalid, so no request waits for it.

#include "orvel_engine/worker/mail/unsubscribe.hpp"

namespace orvel_engine::worker {

boost::asio::awaitable<Done> one_click_job(OneClickCall call) {
  co_return Done(Done::OneClick{call.request, std::move(call.account), std::move(call.message),
                                orvel_core::Err(Fault(Fault::Invalid{}))});
}

}  // namespace orvel_engine::worker
