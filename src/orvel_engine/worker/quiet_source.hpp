#pragma once

// The base of the tests' stand-in mail servers.

#include "orvel_core/result.hpp"
#include "orvel_source/source.hpp"

namespace orvel_engine::worker::testing {

// A mail source with nothing to pull and no parts to read: a test's stand-in
// server derives from it and overrides what the test scripts.
class QuietSource : public orvel_source::Source {
 public:
  orvel_source::Pending<orvel_source::Discovery> discover() override { co_return orvel_source::Discovery{}; }
  orvel_source::Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest) override {
    co_return orvel_source::ChangePage{};
  }
  orvel_source::Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest, orvel_source::PartSink&) override {
    co_return orvel_core::Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest,
                                                            orvel_source::PartSink&) override {
    co_return orvel_core::Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
};

}  // namespace orvel_engine::worker::testing
