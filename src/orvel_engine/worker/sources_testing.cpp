#include "orvel_engine/worker/sources_testing.hpp"

#include <utility>

#include "orvel_core/result.hpp"

namespace orvel_engine::worker::testing {

namespace src = orvel_source;

src::Pending<src::Discovery> QuietSource::discover() { co_return src::Discovery{}; }

src::Pending<src::ChangePage> QuietSource::pull(src::PullRequest) { co_return src::ChangePage{}; }

src::Pending<src::PartWrite> QuietSource::hydrate(src::PartRequest, src::PartSink&) {
  co_return orvel_core::Err(src::SourceError(src::SourceError::Unsupported{}));
}

src::Pending<src::PartWrite> QuietSource::fetch_part(src::PartRequest, src::PartSink&) {
  co_return orvel_core::Err(src::SourceError(src::SourceError::Unsupported{}));
}

ForwardingSource::ForwardingSource(std::unique_ptr<src::Source> inner) : inner_(std::move(inner)) {}

src::Pending<src::Discovery> ForwardingSource::discover() { return inner_->discover(); }

src::Pending<src::ChangePage> ForwardingSource::pull(src::PullRequest request) {
  return inner_->pull(std::move(request));
}

src::Pending<src::PartWrite> ForwardingSource::hydrate(src::PartRequest request, src::PartSink& sink) {
  return inner_->hydrate(std::move(request), sink);
}

src::Pending<src::PartWrite> ForwardingSource::fetch_part(src::PartRequest request, src::PartSink& sink) {
  return inner_->fetch_part(std::move(request), sink);
}

src::Pending<src::ApplyReport> ForwardingSource::apply(src::BoundOperation operation) {
  return inner_->apply(std::move(operation));
}

std::string NoPeers::me() { return "me"; }

std::vector<mesh::PeerSeen> NoPeers::roster() { return {}; }

mesh::Remote<orvel_store::repl::Page> NoPeers::changes(std::string, std::string, uint64_t, std::optional<std::string>,
                                                       std::chrono::nanoseconds) {
  co_return orvel_core::Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
}

mesh::Remote<std::vector<uint8_t>> NoPeers::body(std::string, std::string, std::string, std::string, uint8_t) {
  co_return orvel_core::Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
}

mesh::Remote<std::vector<int64_t>> NoPeers::hand(std::string, std::string, std::vector<orvel_store::repl::HandedJob>) {
  co_return orvel_core::Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
}

mesh::Remote<orvel_store::repl::RelayAck> NoPeers::relay(std::string, orvel_store::repl::RelayedSend) {
  co_return orvel_core::Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
}

void NoPeers::claim(mesh::Claim) {}

std::optional<std::string> NoPeers::preferred(std::string_view) { return std::nullopt; }

}  // namespace orvel_engine::worker::testing
