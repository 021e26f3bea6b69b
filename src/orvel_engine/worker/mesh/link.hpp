#pragma once

// The mesh: this engine's link to the other servers of the person's mesh,
// when it has one, and what it tells them. The handlers (the mesh look and
// turn, the roles, leaving) are in this folder. The peer table and the told
// state are shared handles, each thread-safe on its own.

#include <chrono>
#include <memory>

#include "orvel_core/time.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"

namespace orvel_engine::worker {

class MeshLink {
 public:
  MeshLink(std::shared_ptr<mesh::Peers> peers, std::shared_ptr<mesh::Told> told)
      : peers_(std::move(peers)), told_(std::move(told)) {}

  // The role state, made when the worker starts.
  roles::Mesh roles = roles::Mesh::make(std::chrono::steady_clock::now(), orvel_core::time::now_ms());

  // Whether this engine is part of a mesh.
  bool joined() const { return peers_ != nullptr; }
  // A copy of another profile never joins the mesh.
  void stay_out() { peers_.reset(); }

  const std::shared_ptr<mesh::Peers>& peers() const { return peers_; }
  const std::shared_ptr<mesh::Told>& told() const { return told_; }

 private:
  std::shared_ptr<mesh::Peers> peers_;
  std::shared_ptr<mesh::Told> told_;
};

}  // namespace orvel_engine::worker
