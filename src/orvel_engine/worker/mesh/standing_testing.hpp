#pragma once

// The rig of the tests of this server's standing for a mailbox: a worker in
// a mesh whose roster the test sets and whose claims sent to the peers it
// reads, with one watched Google account signed in here; and the engine
// log's lines counted by label and text.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker::standing_testing {

// A peer table whose roster the test sets; the claims told are kept.
class ScriptedPeers : public testing::NoPeers {
 public:
  std::vector<mesh::PeerSeen> roster() override {
    std::lock_guard lock(m_);
    return roster_;
  }
  void set(std::vector<mesh::PeerSeen> roster) {
    std::lock_guard lock(m_);
    roster_ = std::move(roster);
  }
  void claim(mesh::Claim c) override {
    std::lock_guard lock(m_);
    claims_.push_back(std::move(c));
  }
  // The claims told since the last call.
  std::vector<mesh::Claim> sent() {
    std::lock_guard lock(m_);
    return std::exchange(claims_, {});
  }

 private:
  std::mutex m_;
  std::vector<mesh::PeerSeen> roster_;
  std::vector<mesh::Claim> claims_;
};

inline mesh::PeerSeen peer(const std::string& id, std::chrono::nanoseconds quiet) {
  mesh::PeerSeen p;
  p.id = id;
  p.reachable = true;
  p.quiet = quiet;
  return p;
}

inline api::Options with_peers(std::shared_ptr<mesh::Peers> peers) {
  api::Options o;
  o.peers = std::move(peers);
  return o;
}

// How many lines of the engine log have `label` and a detail containing
// `text`.
inline std::size_t logged(std::string_view label, std::string_view text) {
  const auto lines = log::recent_log();
  return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const log::LogLine& l) {
    return l.label == label && l.detail.find(text) != std::string::npos;
  }));
}

// A worker in a mesh, known to its peers as "me", watching the Google
// account `account`, signed in here.
struct Rig {
  explicit Rig(std::string id = "a") : account(std::move(id)), d(with_peers(peers)) {
    if (!d.rig.worker) return;
    EXPECT_TRUE(w().store.schema_steps().init_credentials());
    EXPECT_TRUE(w().store.schema_steps().init_google());
    EXPECT_TRUE(w().store.schema_steps().init_outbox());
    EXPECT_TRUE(w().store.schema_steps().init_submissions());
    EXPECT_TRUE(w().store.schema_steps().init_mesh_store());
    EXPECT_TRUE(d.rig.sql("INSERT INTO accounts VALUES('" + account + "','A','google','Me','" + account +
                          "@gmail.com',0,'labels',1);"
                          "INSERT INTO google_accounts(a,config_path,credential) VALUES('" +
                          account + "','c','k');"));
    w().accounts().track(account);
    m().me = "me";
  }
  Worker& w() { return d.w(); }
  MeshMember& mesh() { return w().mesh(); }
  roles::Mesh& m() { return w().mesh().link().roles; }
  roles::Side& side() { return m().sides.at(account); }
  void side(roles::LeadState lead) {
    m().sides.insert_or_assign(account, roles::Side::make(std::move(lead), std::chrono::steady_clock::now(),
                                                          orvel_core::time::now_ms()));
  }
  void lead_record(const std::string& server, std::uint64_t term) {
    EXPECT_TRUE(w().store.connection().execute("INSERT OR REPLACE INTO mesh_account VALUES(?1,?2,?3)", account,
                                               server, static_cast<std::int64_t>(term)));
  }
  std::optional<orvel_store::repl::Led> led() {
    auto r = w().store.repl().led(account);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  // This server's copy of the account follows `server`, at `seq` of a feed
  // whose announced end is `head`.
  void copy_at(const std::string& server, std::int64_t seq, std::int64_t head) {
    EXPECT_TRUE(w().store.connection().execute("INSERT OR REPLACE INTO repl_state VALUES(?1,?2,3,?3,1000,?4)",
                                               account, server, seq, head));
  }

  std::string account;
  std::shared_ptr<ScriptedPeers> peers = std::make_shared<ScriptedPeers>();
  testing::DrivenWorker d;
};

}  // namespace orvel_engine::worker::standing_testing
