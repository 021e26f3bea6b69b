#pragma once

// What every role of the owner asks alike of its other features; each role's
// own Needs adds the rest. Owner thread only.

#include <string>
#include <string_view>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/worker/sync/remote.hpp"

namespace orvel_engine::worker {

class Connectivity;
class MeshLink;
class SyncRuns;

class RoleNeeds {
 public:
  // The sync runs' watches: their stamps tell a job's result apart, their
  // flags hold one delivery per account, and they open an account's source.
  virtual SyncRuns& sync_runs() = 0;
  virtual Connectivity& connectivity() = 0;
  virtual MeshLink& mesh_link() = 0;
  // The id of the account a command names.
  virtual orvel_core::Result<std::string, orvel_api::fault::Fault> account_id(std::string_view account) = 0;
  virtual orvel_core::Result<Remote, orvel_api::fault::Fault> remote(const std::string& account) = 0;
  virtual orvel_core::Result<void, orvel_api::fault::Fault> schedule_mail(const std::string& account) = 0;

 protected:
  ~RoleNeeds() = default;
};

}  // namespace orvel_engine::worker
