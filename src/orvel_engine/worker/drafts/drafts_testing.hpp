#pragma once

// Shared by the draft and sending tests: a worker's demonstration profile
// made ready for drafting, and answers written as short texts to compare.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker::drafts_testing {

// Creates the drafts tables and the demonstration mailbox, discovers its
// first account and watches it; that account's id.
inline std::string demo_account(orvel_core::task::Runtime& rt, Worker& w, std::uint32_t seed) {
  for (auto init :
       {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
        &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
        &orvel_store::schema::Steps::init_attachments})
    EXPECT_TRUE((w.store.schema_steps().*init)());
  EXPECT_TRUE(w.store.ensure_demo(seed, orvel_core::time::now_ms(), 0));
  auto demo = w.store.demo();
  EXPECT_TRUE(demo);
  if (!demo) return {};
  for (auto& source : source_synthetic::accounts(*demo)) {
    auto discovery = rt.block_on(source->discover());
    EXPECT_TRUE(discovery && w.store.intake().register_discovery(*discovery));
    w.accounts().track(source->account.id);
    return source->account.id;
  }
  return {};
}

// The answer's tag, or "fault " and the fault (a provider refusal by its reason).
inline std::string answered_as(const Outcome& o) {
  if (!o) {
    if (const auto* p = std::get_if<Fault::Provider>(&o.error().v)) return "fault " + std::string(p->value.reason.str());
    return "fault " + o.error().message();
  }
  return std::string(orvel_api::answer::tag_of(*o));
}

inline std::string fault_of(Fault f) { return "fault " + f.message(); }

}  // namespace orvel_engine::worker::drafts_testing
