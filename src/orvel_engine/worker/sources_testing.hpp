#pragma once

// Stand-ins for the worker's tests: the base of the tests' mail servers, a
// source that forwards to another, and a peer table that reaches nobody. Their
// calls are compiled once, in sources_testing.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_engine/mesh/peers.hpp"
#include "orvel_source/source.hpp"

namespace orvel_engine::worker::testing {

// A mail source with nothing to pull and no parts to read: a test's stand-in
// server derives from it and overrides what the test scripts.
class QuietSource : public orvel_source::Source {
 public:
  orvel_source::Pending<orvel_source::Discovery> discover() override;
  orvel_source::Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest) override;
  orvel_source::Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest, orvel_source::PartSink&) override;
  orvel_source::Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest,
                                                            orvel_source::PartSink&) override;
};

// A source that hands every call to `inner`; a test overrides the calls it
// answers itself.
class ForwardingSource : public orvel_source::Source {
 public:
  explicit ForwardingSource(std::unique_ptr<orvel_source::Source> inner);
  orvel_source::Pending<orvel_source::Discovery> discover() override;
  orvel_source::Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest request) override;
  orvel_source::Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest request,
                                                         orvel_source::PartSink& sink) override;
  orvel_source::Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest request,
                                                            orvel_source::PartSink& sink) override;
  orvel_source::Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation operation) override;

 protected:
  std::unique_ptr<orvel_source::Source> inner_;
};

// A peer table without peers: every remote operation is unreachable.
class NoPeers : public mesh::Peers {
 public:
  std::string me() override;
  std::vector<mesh::PeerSeen> roster() override;
  mesh::Remote<orvel_store::repl::Page> changes(std::string, std::string, uint64_t, std::optional<std::string>,
                                               std::chrono::nanoseconds) override;
  mesh::Remote<std::vector<uint8_t>> body(std::string, std::string, std::string, std::string, uint8_t) override;
  mesh::Remote<std::vector<int64_t>> hand(std::string, std::string,
                                          std::vector<orvel_store::repl::HandedJob>) override;
  mesh::Remote<orvel_store::repl::RelayAck> relay(std::string, orvel_store::repl::RelayedSend) override;
  void claim(mesh::Claim) override;
  std::optional<std::string> preferred(std::string_view) override;
};

}  // namespace orvel_engine::worker::testing
