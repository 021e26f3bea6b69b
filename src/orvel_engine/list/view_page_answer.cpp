// Kept apart from view_page.cpp so that only this file builds the answer variant.

#include "orvel_engine/list/view_page.hpp"

#include "orvel_api/answer/answer.hpp"

namespace orvel_engine::list {

orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault> view_answer(
    orvel_store::Store& store, const orvel_api::list::ViewQuery& query,
    const orvel_core::time::LocalClock& clock, std::uint64_t revision, bool fresh_pending) {
  ORVEL_TRY_ASSIGN(auto page, view_page(store, query, clock, revision, false, fresh_pending));
  return orvel_api::answer::Answer(orvel_api::answer::Answer::View{std::move(page)});
}

}  // namespace orvel_engine::list
