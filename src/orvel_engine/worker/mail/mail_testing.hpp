#pragma once

// Helpers of the mail command tests: commands run on a worker to their end,
// outcomes as text, and a worker with a seeded demonstration mailbox.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel_core/json/json.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker::testing {

namespace cmd = orvel_api::command;

template <class T>
T await(boost::asio::awaitable<T> a) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
  ctx.run();
  return done.get();
}

inline std::optional<Outcome> run(Worker& w, cmd::Command c, api::Asker asker = api::Asker::Local,
                                  std::uint64_t id = 7) {
  return await(w.command(id, std::move(c), asker));
}

inline std::string text(const std::optional<Outcome>& o) {
  if (!o) return "left to a job";
  return *o ? "ok " + orvel_core::json::debug_text(**o)
            : "err " + orvel_core::json::debug_text(o->error());
}

inline std::string fault_text(Fault f) {
  return text(Outcome(orvel_core::Err(std::move(f))));
}

inline std::int64_t count(Worker& w, const std::string& sql) {
  auto n = w.store.connection().query_one<std::int64_t>(sql);
  return n ? *n : -1;
}

// A worker whose demonstration mailbox is seeded; `writable` of its accounts
// become Google accounts whose grant allows changing mail.
struct DemoRig : WorkerRig {
  explicit DemoRig(std::size_t writable) {
    if (!worker) return;
    Worker& w = *worker;
    const auto now = orvel_core::time::LocalClock::now();
    if (!w.store.ensure_demo(7, now.now_ms, now.offset_s) ||
        !w.store.schema_steps().init_credentials() || !w.store.schema_steps().init_google() ||
        !w.store.schema_steps().init_outbox() || !w.store.schema_steps().init_submissions() ||
        !w.store.schema_steps().init_attachments() ||
        !w.store.schema_steps().init_local_journal()) {
      worker.reset();
      return;
    }
    if (auto seeded = await(w.seed()); !seeded) {
      ADD_FAILURE() << orvel_core::json::debug_text(seeded.error());
      worker.reset();
      return;
    }
    auto ids = w.store.connection().query_rows<std::string>("SELECT id FROM accounts ORDER BY id");
    if (!ids) return;
    for (auto& [id] : *ids) accounts.push_back(id);
    make_writable(writable);
  }

  // The first `writable` accounts become Google accounts whose grant allows
  // changing mail; the change notices this makes are dropped.
  void make_writable(std::size_t writable) {
    for (std::size_t i = 0; i < writable && i < accounts.size(); ++i) {
      const auto& a = accounts[i];
      if (!sql("UPDATE accounts SET kind='google' WHERE id='" + a +
               "';"
               "INSERT INTO google_accounts(a,config_path,credential) VALUES('" +
               a + "','builtin:google','cred-" + a +
               "');INSERT INTO modify_grant(a,enabled) VALUES('" + a + "',1);"))
        ADD_FAILURE() << "could not make " << a << " writable";
    }
    (void)changes();
  }

  // A conversation of `account` in the unified inbox with an unread message there.
  std::string unread_inbox(const std::string& account) {
    auto id = worker->store.connection().query_optional<std::string>(
        "SELECT e.conversation FROM entries e JOIN memberships m ON (m.a,m.entry)=(e.a,e.id) JOIN "
        "collections c "
        "ON (c.a,c.id)=(m.a,m.box) WHERE e.a=?1 AND e.unread=1 AND c.role='inbox' AND "
        "EXISTS(SELECT 1 FROM "
        "scope_slot x WHERE x.scope='@inboxes' AND x.a=e.a AND x.id=e.conversation) ORDER BY "
        "e.conversation LIMIT 1",
        account);
    return id && *id ? **id : std::string();
  }

  std::uint64_t revision() { return *worker->store.read_model().version(); }

  // The worker stops syncing the accounts, so their mail takes local edits.
  // The demonstration accounts have no watches; a test that needs accounts the
  // worker syncs gives them one.
  void track() {
    for (const auto& a : accounts) {
      if (!worker->sync().runs().watches.contains(a)) worker->accounts().track(a);
    }
  }
  void untrack() { worker->sync().runs().watches.clear(); }

  std::vector<std::string> accounts;
};

// The set-up the mail command tests share: `rig`, a worker with a seeded
// demonstration mailbox of at least two accounts, the first two `a` and `b`.
// None may change mail until the test makes some writable. A set-up that
// fails fails the test before its body runs.
class DemoMail : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.worker);
    ASSERT_GE(rig.accounts.size(), 2u);
    a = rig.accounts[0];
    b = rig.accounts[1];
  }
  Worker& worker() { return *rig.worker; }

  DemoRig rig{0};
  std::string a;
  std::string b;
};

inline std::string ok_text(orvel_api::answer::Answer a) {
  return "ok " + orvel_core::json::debug_text(a);
}

}  // namespace orvel_engine::worker::testing
