// The write of one queued mail change: the task that writes it to the
// account's provider and reads it back, and the owner's start and finish.

#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

orvel_core::Result<void, Fault> Worker::start_write(orvel_api::mail::Job, std::optional<std::uint64_t>,
                                                    std::optional<std::uint64_t>) {
  return orvel_core::Err(Fault(Fault::Invalid{}));
}

void Worker::finish_mail(Done::MailWrite&) {}

}  // namespace orvel_engine::worker
