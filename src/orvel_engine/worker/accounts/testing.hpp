#pragma once

// The rig of the account command tests: a worker on a fresh profile that
// keeps its credentials in files, its jobs on a runtime of its own, the
// account tables a test asks for, and the looks at what a command left
// behind (secrets, rows, notices).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/secret_watch.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker::testing {

class AccountRig {
 public:
  using Init = orvel_store::Result<void> (orvel_store::schema::Steps::*)();

  // `files`: credentials go to files in the profile; `tables`: the store's
  // steps that make the tables the test needs.
  AccountRig(bool files, std::initializer_list<Init> tables) {
    auto built = orvel_core::task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
    ::chmod(w().profile.c_str(), 0700);
    if (files) {
      EXPECT_TRUE(secrets::enable_files(w().profile));
    }
    for (auto step : tables) EXPECT_TRUE((w().store.schema_steps().*step)());
  }
  ~AccountRig() {
    if (rig.worker) w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  AccountRig(const AccountRig&) = delete;
  AccountRig& operator=(const AccountRig&) = delete;

  Worker& w() { return *rig.worker; }

  // Gives the command as `asker` would and returns what it answered at
  // once; none when a job it started is to answer.
  std::optional<Outcome> start(orvel_api::command::Command c, std::uint64_t id,
                               api::Asker asker = api::Asker::Local) {
    return rt->block_on(w().command(id, std::move(c), asker));
  }

  // Routes every finished job to the worker until none runs, answering the
  // deliveries that ask the owner before their message leaves; other
  // hand-overs stay queued for the test.
  void drain() {
    rt->block_on([](Worker& w, WorkerRig& rig, std::vector<Push>& kept) -> boost::asio::awaitable<void> {
      namespace task = orvel_core::task;
      while (!w.jobs.is_empty()) {
        auto got = co_await task::select(task::recv(*rig.pushes), task::join_next(w.jobs));
        if (got.index() == 0) {
          if (auto push = std::move(std::get<0>(got))) {
            if (std::holds_alternative<Push::Handing>(push->v))
              co_await w.push_page(std::move(*push));
            else
              kept.push_back(std::move(*push));
          }
          continue;
        }
        auto job = std::move(std::get<1>(got));
        if (!job) break;
        if (*job) co_await w.finish(std::move(**job));
      }
    }(w(), rig, kept));
  }
  // What the tasks handed over while `drain` ran, other than deliveries.
  std::vector<Push> kept;

  // Answers the deliveries that ask the owner before their message leaves,
  // as `drain` does, until `done` holds (at most ten seconds).
  void serve_until(const std::function<bool()>& done) {
    rt->block_on([](Worker& w, WorkerRig& rig, std::vector<Push>& kept,
                    const std::function<bool()>& done) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 10'000 && !done(); ++i) {
        while (auto push = rig.pushes->try_recv()) {
          if (std::holds_alternative<Push::Handing>(push->v))
            co_await w.push_page(std::move(*push));
          else
            kept.push_back(std::move(*push));
        }
        co_await orvel_core::task::sleep(std::chrono::milliseconds(1));
      }
    }(w(), rig, kept, done));
  }

  // Serves the owner's side as its loop does, taking in what the tasks hand
  // over and routing finished jobs, until no job runs; a hand-over left
  // after the last job is dropped.
  void settle() {
    rt->block_on([](Worker& w, WorkerRig& rig) -> boost::asio::awaitable<void> {
      namespace task = orvel_core::task;
      while (!w.jobs.is_empty()) {
        auto got = co_await task::select(task::recv(*rig.pushes), task::join_next(w.jobs));
        if (got.index() == 0) {
          if (auto push = std::move(std::get<0>(got))) co_await w.push_page(std::move(*push));
          continue;
        }
        if (auto job = std::move(std::get<1>(got)); job && *job) co_await w.finish(std::move(**job));
      }
      while (rig.pushes->try_recv()) {
      }
    }(w(), rig));
  }

  // Starts a sync run of `account` and settles it and what it starts.
  void sync_settled(const std::string& account) {
    auto started = rt->block_on([](Worker& w, std::string a) -> boost::asio::awaitable<orvel_core::Result<void, Fault>> {
      co_return w.sync().start_sync(std::move(a), std::nullopt, std::nullopt);
    }(w(), account));
    ASSERT_TRUE(started) << started.error();
    settle();
  }

  // Gives the command, routes the jobs it started, and returns its one answer.
  Outcome run(orvel_api::command::Command c, api::Asker asker = api::Asker::Local) {
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = w().ask(std::move(tx));
    auto now = start(std::move(c), id, asker);
    if (now) return std::move(*now);
    drain();
    auto got = rx.try_take();
    EXPECT_TRUE(got) << "no answer";
    if (!got) return orvel_core::Err(Fault(Fault::Closed{}));
    return std::move(*got);
  }

  // The same for a command that must answer at once.
  Outcome run_now(orvel_api::command::Command c) {
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = w().ask(std::move(tx));
    auto now = start(std::move(c), id);
    EXPECT_TRUE(now) << "no answer at once";
    if (!now) return orvel_core::Err(Fault(Fault::Closed{}));
    return std::move(*now);
  }

  // Gives `c`, which hands `secret` to a job, aborts its jobs at once when
  // `abort` is set, routes what is left, and checks that every value that
  // held the secret was wiped by then (and that the command was answered
  // unless its job was aborted).
  // `reached`, when given, says that the job has taken the secret and waits;
  // the abort waits for it, so that what is wiped is the job's copy.
  void expect_secret_wiped(orvel_api::command::Command c, std::string_view secret, bool abort,
                           std::function<bool()> reached = {}) {
    orvel_core::secret_watch::start(secret);
    {
      auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
      const std::uint64_t id = w().ask(std::move(tx));
      EXPECT_FALSE(start(std::move(c), id)) << "answered at once";
      if (abort && reached) {
        rt->block_on([](std::function<bool()> done) -> boost::asio::awaitable<void> {
          for (int i = 0; i < 10'000 && !done(); ++i) co_await orvel_core::task::sleep(std::chrono::milliseconds(1));
        }(reached));
        EXPECT_TRUE(reached()) << "the job never took the secret";
      }
      if (abort) w().jobs.abort_all();
      drain();
      EXPECT_EQ(static_cast<bool>(rx.try_take()), !abort);
    }
    const auto count = orvel_core::secret_watch::count();
    orvel_core::secret_watch::stop();
    EXPECT_EQ(count.held, 0u);
    EXPECT_GE(count.wiped, 1u);
  }

  // Stores `secret` under the credential handle.
  void put(std::string_view handle, std::string_view secret, std::string_view host = "h") {
    auto item = secrets::open(w().profile, handle, host, false, false);
    ASSERT_TRUE(item);
    ASSERT_TRUE((*item)->put(secret));
  }
  bool stored(std::string_view handle) {
    return std::filesystem::exists(w().profile / secrets::kFilesFolder / std::string(handle));
  }
  std::int64_t count(std::string_view q) {
    auto n = w().store.connection().query_one<std::int64_t>(q);
    EXPECT_TRUE(n) << q;
    return n ? *n : -1;
  }
  // The one text `q` selects, or the store's error text.
  std::string text(std::string_view q) {
    auto v = w().store.connection().query_one<std::string>(q);
    return v ? *v : v.error().message();
  }
  std::vector<orvel_api::answer::Notice> notices() {
    std::vector<orvel_api::answer::Notice> out;
    while (auto n = rig.notices->try_recv()) out.push_back(std::move(*n));
    return out;
  }

  std::unique_ptr<orvel_core::task::Runtime> rt;
  WorkerRig rig;
};

// The account rig with credentials in files and the tables of IMAP
// accounts and their outgoing mail.
class ImapAccountRig : public AccountRig {
 public:
  ImapAccountRig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_outbox,
                          &orvel_store::schema::Steps::init_submissions,
                          &orvel_store::schema::Steps::init_identity_facts}) {}
};

// The rows of IMAP account "mail" ("Work", me@example.com on
// imap.example.com:993 over TLS) whose password is kept under `credential`.
inline std::string mail_account_rows(std::string_view credential) {
  return "INSERT INTO accounts VALUES('mail','Work','imap','Me','me@example.com',0,'folders',1);"
         "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
         "VALUES('mail','imap.example.com',993,'implicit','me@example.com',NULL,'" +
         std::string(credential) + "',0,'IMAP4rev1');";
}

// What a person gives to add me@example.com on imap.example.com:993.
inline orvel_api::accounts::ImapInput imap_input(std::string name, std::string_view password) {
  orvel_api::accounts::ImapInput in;
  in.name = std::move(name);
  in.host = "imap.example.com";
  in.user = "me@example.com";
  in.port = 993;
  in.password = orvel_core::SecretText(password);
  return in;
}

}  // namespace orvel_engine::worker::testing
