#pragma once

// What a role of the owner (accounts, ...) sees of the rest of it: the
// answers, events and change notices, the writable store, the jobs, the
// clocks, the start-up settings and the shared read state. Owner thread only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvel_api/accounts_signin.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/time.hpp"

namespace orvel_store {
class Store;
}

namespace orvel_engine::read {
struct Meta;
}

namespace orvel_engine::worker {

struct Done;  // jobs/done.hpp

// What a change notice names besides its accounts and conversations.
struct Changed {
  bool directory = false;
  bool list = false;
  bool reader = false;
  bool whole_account = false;  // every conversation of the accounts
};

// The start-up settings the owner keeps; none changes after start.
struct Settings {
  bool allow_send = false;
  bool diagnose_http = false;
  bool demo = false;
  bool fixture = false;  // a test profile: drafts and mail writes need no read grant
  bool background = false;
  bool prefetch = false;
  bool diagnostic_sends = false;  // every draft sent is marked as a delivery diagnostic
};

class Owner {
 public:
  using Outcome = orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault>;

  // Answers request `id` (an internal id goes to its waiter).
  virtual void reply(std::uint64_t id, Outcome result) = 0;
  virtual void event(orvel_api::answer::Event event) = 0;
  virtual void notice(orvel_api::answer::Notice notice) = 0;
  // A fresh internal request id whose result goes to `waiter`.
  virtual std::uint64_t ask(orvel_core::task::OneshotSender<Outcome> waiter) = 0;
  virtual orvel_core::Result<void, orvel_api::fault::Fault> changed(std::vector<std::string> accounts,
                                                                    std::vector<orvel_api::list::Key> threads,
                                                                    Changed what) = 0;

  virtual orvel_store::Store& store() = 0;
  virtual orvel_core::task::JoinSet<Done>& jobs() = 0;
  virtual orvel_core::time::LocalClock& clock() = 0;
  virtual const Settings& settings() const = 0;
  virtual const std::filesystem::path& profile() const = 0;
  virtual read::Meta& read() = 0;
  virtual orvel_core::task::BroadcastSender<orvel_api::accounts::SignInProgress>& sign_in() = 0;

 protected:
  ~Owner() = default;
};

}  // namespace orvel_engine::worker
