#pragma once

// The owner's upkeep role: the message repair of each account, the re-reads
// of unreadable messages, the arrival gates that hold new-mail notices back
// until their message can be shown whole, and the idle scrub and the launch
// check of the store. It sees the rest of the owner through Owner and what
// it asks of other features through Needs. Owner thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/role_needs.hpp"
#include "orvel_engine/worker/upkeep/arrivals.hpp"
#include "orvel_engine/worker/upkeep/rereads.hpp"

namespace orvel_engine::worker {

class Owner;
class Accounts;
class BodyFetches;
class Views;

class Maintenance {
 public:
  // What the upkeep role asks of the owner's other features.
  class Needs : public RoleNeeds {
   public:
    // The account's sign-in kind, and the account told again.
    virtual Accounts& accounts() = 0;
    // What the person looks at, and which accounts' reads ahead wait.
    virtual Views& views() = 0;
    // Whether this computer talks to the account's provider itself.
    virtual bool fetches(const std::string& account) const = 0;
    // The account cannot be reached: its reads ahead stop for now.
    virtual void pause_warm(const std::string& account) = 0;
    // The body reads under way: a repair waits behind those someone waits for.
    virtual const BodyFetches& body_fetches() const = 0;
    // A fresh number for a background task whose late result must be told apart.
    virtual std::uint64_t next_task() = 0;
    // The bodies of the gated arrivals are asked for.
    virtual void start_arrival_bodies() = 0;

   protected:
    ~Needs() = default;
  };

  Maintenance(Owner& owner, Needs& needs) : owner_(owner), needs_(needs) {}
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // ---- repair_messages.cpp: message repair ----
  // Starts one batch of the account's message repair when the account is
  // idle on an unmetered network; otherwise succeeds doing nothing.
  orvel_core::Result<void, Fault> repair(const std::string& account);
  // Stops the account's running repair, if any; its result is dropped.
  void cancel_repair(const std::string& account);
  // A batch's result stored and announced, then the next batch.
  void finish_repair(Done::Repair& done);
  // Per account, its running repair task: the task number and abort handle;
  // other features and the tests look into it.
  using Repairs = std::map<std::string, std::pair<std::uint64_t, orvel_core::task::AbortHandle>, std::less<>>;
  Repairs& repairs() { return repairs_; }
  const Repairs& repairs() const { return repairs_; }

  // ---- unreadable.cpp: re-reading unreadable messages ----
  // The re-reads under way and the requests that wait for them.
  Rereads& rereads() { return rereads_; }
  // Postpones the due unreadable messages and starts one re-read task per
  // account that can be read now; how many messages the tasks were handed.
  orvel_core::Result<std::size_t, Fault> problems_tick();
  // One account's re-read task ended: what now reads is taken in, the rest
  // waits for its next try; the retry requests are answered when none runs.
  void finish_reread(const std::string& account, const std::vector<std::string>& messages,
                     Done::Reread::Outcome result);

  // ---- arrival_gates.cpp: arrival gates and held new-mail notices ----
  // The gates, the bodies still to ask for and the held feeds; the body
  // reads and image fetches that settle the gates reach them here.
  arrival::Arrivals& arrivals() { return arrivals_; }
  // Opens a gate for each new inbox arrival of an account fetched here and
  // queues its body.
  orvel_core::Result<void, Fault> prepare_arrivals();
  // No more images are awaited by gates whose body is complete.
  void stop_waiting_for_images();
  // The earliest gate deadline, and the release of ready and overdue gates
  // with the notices they held.
  std::optional<Instant> arrival_deadline() const;
  void release_arrivals();

  // ---- scrub.cpp, launch_check.cpp: the idle scrub and the launch check ----
  // The idle scrub: the markup pass, the authentication fill and the table
  // integrity checks; in a mesh of the person's computers, the fill only for
  // the accounts this computer fetches.
  void idle_scrub();
  void idle_scrub_here();
  // A table check ended; `passed` is false only for a damaged table.
  void finish_scrub(bool passed);
  // An authentication fill task ended: its headers stored, the reader told.
  void finish_auth_fill(const std::string& account, Done::AuthFill::Outcome result);
  // The whole-database check at start, at most once a day.
  void launch_check();

 private:
  // ---- scrub.cpp: the steps of an idle scrub turn ----
  void markup_step();
  void fill_step();
  void table_step();

  Owner& owner_;
  Needs& needs_;

  Repairs repairs_;
  Rereads rereads_;
  arrival::Arrivals arrivals_;
};

}  // namespace orvel_engine::worker
