// Results of jobs that feed mail content: messages looked up on the
// provider are taken in and counted.

#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_core::Err;

Outcome BodyReader::apply_looked_up(const std::string& account, std::vector<orvel_source::Change> changes) {
  std::uint64_t messages = 0;
  for (const auto& c : changes)
    if (std::holds_alternative<orvel_source::Change::Entry>(c.v)) ++messages;
  if (auto r = owner_.store().intake().ingest_target(account, changes); !r)
    return Err(orvel_store::to_fault(r.error()));
  if (auto r = owner_.changed({account}, {}, Changed{.directory = true, .list = true, .reader = true}); !r)
    return Err(std::move(r).error());
  return Outcome(Answer(Answer::Count{messages}));
}

}  // namespace orvel_engine::worker
