#pragma once

// The rig of the send-check tests: a worker on a demonstration profile whose
// first two accounts are tracked and may send, with looks at its store.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker::send_check_testing {

struct SendCheckRig {
  SendCheckRig() {
    auto built = orvel_core::task::Runtime::build({});
    EXPECT_TRUE(built);
    if (!built) return;
    rt = std::move(*built);
    for (auto init :
         {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
          &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
          &orvel_store::schema::Steps::init_attachments,
          &orvel_store::schema::Steps::init_identity_facts})
      EXPECT_TRUE((w().store.schema_steps().*init)());
    EXPECT_TRUE(w().store.ensure_demo(20261220, orvel_core::time::now_ms(), 0));
    auto demo = w().store.demo();
    EXPECT_TRUE(demo);
    if (!demo) return;
    for (auto& source : source_synthetic::accounts(*demo)) {
      if (accounts.size() == 2) break;
      auto discovery = rt->block_on(source->discover());
      EXPECT_TRUE(discovery && w().store.intake().register_discovery(*discovery));
      w().accounts().track(source->account.id);
      accounts.push_back(source->account.id);
    }
    // Sent copies are filed in the account's own Sent mailbox, made when
    // the demonstration account has none.
    for (const auto& a : accounts) {
      run("INSERT INTO collections SELECT '" + a + "','" + a + ":sent','Sent','sent' WHERE NOT EXISTS(SELECT 1 FROM "
          "collections WHERE a='" + a + "' AND role='sent')");
      run("INSERT OR IGNORE INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
          "VALUES('" + a + "','imap.work.example',993,'tls','me',NULL,'ci-" + a + "',0,'IMAP4rev1')");
      run("INSERT OR IGNORE INTO smtp_settings VALUES('" + a + "','smtp.work.example',465,0,'me','cs-" + a +
          "',(SELECT id FROM collections WHERE a='" + a + "' AND role='sent'),0)");
    }
  }
  ~SendCheckRig() {
    w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  SendCheckRig(const SendCheckRig&) = delete;
  SendCheckRig& operator=(const SendCheckRig&) = delete;

  Worker& w() { return *rig.worker; }
  void run(const std::string& sql) {
    auto r = w().store.connection().batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::string text(const std::string& sql) {
    auto v = w().store.connection().query_one<std::string>(sql);
    return v ? *v : v.error().message();
  }
  std::int64_t count(const std::string& sql) {
    auto v = w().store.connection().query_one<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
  }
  std::string address(const std::string& account) {
    auto id = w().store.reader_reads().identity(account);
    return id ? id->second : id.error().message();
  }

  std::unique_ptr<orvel_core::task::Runtime> rt;
  testing::WorkerRig rig;
  std::vector<std::string> accounts;
};

}  // namespace orvel_engine::worker::send_check_testing
