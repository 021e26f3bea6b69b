// Repairing the profile in place while the engine runs: the work on the file
// stops, the query threads lose and regain their stores, and every account
// comes back due for a sync.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <set>
#include <thread>
#include <vector>

#include "orvel_api/state.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/salvage.hpp"

namespace orvel_engine::worker {
namespace repair_test {

namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_api::answer::Event;
using orvel_api::profile::RepairProgress;

// A worker whose profile has the module tables and two IMAP accounts, "kept"
// and "new"; its query thread slots hold read-only stores of the file.
struct RepairRig {
  RepairRig() {
    EXPECT_TRUE(rig.worker);
    if (!rig.worker) return;
    EXPECT_TRUE(damage::setup(w().store));
    for (const char* a : {"kept", "new"}) {
      const std::string id = a;
      auto made = w().store.connection().batch(
          "INSERT INTO accounts VALUES('" + id + "','" + id + "','imap','Me',NULL,0,'folders',1);"
          "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
          "VALUES('" + id + "','imap.example',993,'tls','me',NULL,'c-" + id + "',0,'IMAP4rev1')");
      EXPECT_TRUE(made) << made.error().message();
    }
    fill_slots();
  }
  ~RepairRig() { orvel_api::state::clear_damage(); }

  Worker& w() { return *rig.worker; }

  void fill_slots() {
    for (auto* slot : {&w().read->bg_store, &w().read->ui_store}) {
      auto ro = orvel_store::Store::open(w().profile, false);
      ASSERT_TRUE(ro) << ro.error().message();
      *slot->lock() = std::move(*ro);
    }
  }

  // The progress broadcast so far, as JSON texts.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    while (auto p = repairs.try_recv()) out.push_back(orvel_core::json::to_text(*p));
    return out;
  }

  testing::WorkerRig rig;
  task::BroadcastReceiver<RepairProgress> repairs = rig.worker->repair_signal.subscribe();
};

TEST(ProfileRepair, StopsTheRunsReopensTheSlotsAndBringsEveryAccountBack) {
  RepairRig r;
  ASSERT_TRUE(r.rig.worker);
  Worker& w = r.w();
  // "gone" has a watch but no account row, "new" a row but no watch; "kept"
  // is in a sync run that writes to its server.
  w.accounts().track("kept");
  w.accounts().track("gone");
  auto rt = task::Runtime::build({});
  ASSERT_TRUE(rt);
  auto handle = w.jobs.spawn((*rt)->executor(), []() -> boost::asio::awaitable<Done> {
    co_await task::sleep(1h);
    co_return Done(Done::Sync{"", 0, false});
  }());
  w.sync().runs().sync_tasks.emplace("kept", handle);
  Watch& kept = w.sync().runs().watches.at("kept");
  kept.run = 7;
  kept.writing = true;
  kept.state = orvel_api::accounts::SyncState::Syncing{};
  kept.next_sync = std::chrono::steady_clock::now() + 1h;
  // A head check of "kept" that two requests wait on.
  auto head_task = w.jobs.spawn((*rt)->executor(), []() -> boost::asio::awaitable<Done> {
    co_await task::sleep(1h);
    co_return Done(Done::Sync{"", 0, false});
  }());
  HeadWatch head;
  head.waiters = {41, 42};
  head.task = head_task;
  w.sync().runs().head_watches().emplace("kept", std::move(head));
  *w.read->directory_page.lock() = orvel_api::accounts::DirectoryPage{};
  orvel_api::state::note_damage();
  const auto before = std::chrono::steady_clock::now();

  ASSERT_TRUE(w.repair_now());

  // Each waiter is told once that the profile's storage failed.
  EXPECT_FALSE(w.sync().runs().head_checks_asked());
  std::map<std::uint64_t, std::vector<Outcome>> replies;
  while (auto e = r.rig.events->try_recv())
    if (auto* reply = std::get_if<Event::Reply>(&e->v)) replies[reply->id].push_back(std::move(reply->result));
  for (const std::uint64_t id : {41u, 42u}) {
    ASSERT_EQ(replies[id].size(), 1u) << id;
    ASSERT_FALSE(replies[id].front()) << id;
    EXPECT_TRUE(std::holds_alternative<Fault::Storage>(replies[id].front().error().v)) << id;
  }
  for (int i = 0; i < 500 && !head_task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(head_task.is_finished());

  EXPECT_TRUE(w.repair_tried);
  EXPECT_FALSE(orvel_api::state::DAMAGED.load());
  EXPECT_FALSE(w.read->damaged.load());
  EXPECT_TRUE(w.read->bg_store.lock()->has_value());
  EXPECT_TRUE(w.read->ui_store.lock()->has_value());
  EXPECT_FALSE(w.read->directory_page.lock()->has_value());
  EXPECT_FALSE(w.sync().runs().sync_tasks.contains("kept"));
  for (int i = 0; i < 500 && !handle.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handle.is_finished());
  std::vector<std::string> watched;
  for (const auto& [account, watch] : w.sync().runs().watches) {
    watched.push_back(account);
    EXPECT_LE(watch.next_sync, std::chrono::steady_clock::now()) << account;
  }
  EXPECT_EQ(watched, (std::vector<std::string>{"kept", "new"}));
  EXPECT_EQ(kept.run, 0u);
  EXPECT_FALSE(kept.writing);
  EXPECT_TRUE(std::holds_alternative<orvel_api::accounts::SyncState::Idle>(kept.state.v));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);

  auto said = r.progress();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], R"("Repairing")");
  EXPECT_TRUE(said[1].starts_with(R"({"Repaired":)")) << said[1];
  auto changes = r.rig.changes();
  ASSERT_FALSE(changes.empty());
  const auto& last = changes.back();
  EXPECT_EQ(last.accounts, (std::vector<std::string>{"kept", "new"}));
  EXPECT_TRUE(last.directory && last.list && last.reader && last.whole_account);

  // A second damage in the same worker's life is not repaired again.
  w.read->damaged.store(true);
  ASSERT_TRUE(w.repair_now());
  EXPECT_FALSE(w.read->damaged.load());
  EXPECT_TRUE(r.progress().empty());
  w.jobs.abort_all();
  (*rt)->shutdown();
}

TEST(ProfileRepair, AnUnsalvageableFileIsRefusedWithTheMarkersKind) {
  RepairRig r;
  ASSERT_TRUE(r.rig.worker);
  Worker& w = r.w();
  ASSERT_TRUE(w.store.checkup().checkpoint());
  const auto page = *w.store.connection().query_one<std::int64_t>("PRAGMA page_size");
  {
    std::fstream f(w.profile / "orvel.sqlite", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    const std::string zeros(static_cast<std::size_t>(page), '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  orvel_api::state::note_damage();

  auto r1 = w.repair_now();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(std::holds_alternative<Fault::Invalid>(r1.error().v));
  EXPECT_TRUE(orvel_api::state::DAMAGED.load());
  EXPECT_TRUE(w.read->damaged.load());
  EXPECT_FALSE(w.read->bg_store.lock()->has_value());
  EXPECT_FALSE(w.read->ui_store.lock()->has_value());
  const auto kind = orvel_store::salvage::failed(w.profile);
  ASSERT_TRUE(kind);
  EXPECT_EQ(r.progress(), (std::vector<std::string>{R"("Repairing")", R"({"Refused":{"kind":")" + *kind + R"("}})"}));
}

TEST(ProfileRepair, ReadsGoOnWhileTheProfileIsRepaired) {
  RepairRig r;
  ASSERT_TRUE(r.rig.worker);
  Worker& w = r.w();
  auto [q_tx, q_rx] = task::channel<QueryItem>(kQueueSize);
  auto [p_tx, p_rx] = task::channel<Push>(64);
  auto [e_tx, e_rx] = task::unbounded_channel<Event>();
  std::thread reader([q = std::move(q_rx), p = std::move(p_tx), e = std::move(e_tx), meta = w.read]() mutable {
    read::run(std::move(q), std::move(p), std::move(e), [] {}, meta, true);
  });
  // A stream of reads while the owner repairs the file. The asker numbers
  // its reads itself and notes which it sent once the repair had ended, so
  // that where a read falls never depends on when another thread looks.
  std::atomic<bool> done{false};
  std::atomic<bool> repaired{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> sent_after_count{0};
  std::vector<std::uint64_t> sent_after;  // the asker's until it is joined
  std::thread asker([&] {
    std::uint64_t next = 1;
    while (!done.load()) {
      auto c = orvel_core::json::from_text<cmd::Command>(R"({"Search":"hello"})");
      if (!c) return;
      const bool after = repaired.load();
      if (q_tx.try_send(QueryItem(std::in_place, next, std::move(*c)))) {
        if (after) {
          sent_after.push_back(next);
          sent_after_count.fetch_add(1);
        }
        sent.store(next++);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  const auto bounded_wait = [](auto&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return ready();
  };

  // The first read is answered from the old file before the repair starts.
  std::vector<Event::Reply> replies;
  EXPECT_TRUE(bounded_wait([&] {
    while (auto e = e_rx.try_recv()) {
      if (auto* reply = std::get_if<Event::Reply>(&e->v)) replies.push_back(std::move(*reply));
    }
    return !replies.empty();
  })) << "the first read was never answered";
  ASSERT_TRUE(w.repair_now());
  repaired.store(true);
  // A few reads sent once the repair is over; the reader answers them before
  // it ends, since it takes every queued read first.
  EXPECT_TRUE(bounded_wait([&] { return sent_after_count.load() >= 8; })) << "no read was sent after the repair";
  done.store(true);
  asker.join();
  while (!q_tx.try_send(QueryItem{})) std::this_thread::sleep_for(1ms);
  reader.join();
  while (auto e = e_rx.try_recv()) {
    if (auto* reply = std::get_if<Event::Reply>(&e->v)) replies.push_back(std::move(*reply));
  }

  // Every read is answered once: from the old file, from the repaired one,
  // or, while the slots are empty, with "busy, ask again" (never a failure).
  const std::set<std::uint64_t> after_ids(sent_after.begin(), sent_after.end());
  std::map<std::uint64_t, int> answers;
  std::uint64_t after = 0;
  for (const auto& reply : replies) {
    ++answers[reply.id];
    if (reply.id == 1) {
      EXPECT_TRUE(reply.result) << "the first read, before the repair";
    } else if (after_ids.contains(reply.id)) {
      EXPECT_TRUE(reply.result) << "read " << reply.id << " after the repair";
      ++after;
    } else if (!reply.result) {
      EXPECT_TRUE(std::holds_alternative<Fault::Full>(reply.result.error().v)) << reply.result.error().message();
    }
  }
  EXPECT_EQ(answers.size(), sent.load());
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << "read " << id;
  EXPECT_GT(after, 0u) << "no read was answered from the repaired file";
}

}  // namespace repair_test
}  // namespace orvel_engine::worker
