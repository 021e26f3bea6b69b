#pragma once

// The rig of the engine tests against a real Dovecot: IMAP account "mail",
// alice on the test server with her password under a credential handle,
// driven as the owner loop drives it (pushes taken in, finished jobs routed)
// but with no timers.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/select.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"

namespace orvel_engine::worker::testing {

// The rows of account "mail" for alice on `dovecot` over implicit TLS, the
// server answering `caps`.
inline std::string dovecot_account_rows(const orvel_testing::Dovecot& dovecot, std::string_view credential,
                                        std::string_view caps = "IMAP4rev1") {
  return "INSERT INTO accounts VALUES('mail','Work','imap','Alice','alice@example.org',0,'folders',1);"
         "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
         "VALUES('mail','" + dovecot.host() + "'," + std::to_string(dovecot.imaps_port()) +
         ",'implicit','alice',NULL,'" + std::string(credential) + "',0,'" + std::string(caps) + "');";
}

// Write-back on for the account, with INBOX and Drafts known by their roles
// and writable: what the draft tests need.
inline std::string writable_inbox_and_drafts() {
  std::string rows = "INSERT INTO write_policy(a,archive,trash) VALUES('mail',NULL,NULL);";
  for (const auto& [name, role] : {std::pair<std::string, std::string>{"INBOX", "inbox"}, {"Drafts", "drafts"}}) {
    const std::string id = source_imap::folder_id("mail", name);
    rows += "INSERT INTO collections VALUES('mail','" + id + "','" + name + "','" + role + "');"
            "INSERT INTO write_folder VALUES('mail','" + id + "',1,1);";
  }
  return rows;
}

class DovecotAccountRig : public ImapAccountRig {
 public:
  // The account's rows, then `more` (write policy, folders, ...), and
  // alice's password under `credential`. The account is not watched until
  // begin(), so a test may change the settings first.
  DovecotAccountRig(const orvel_testing::Dovecot& dovecot, std::string_view credential,
                    std::string_view caps = "IMAP4rev1", const std::string& more = {}) {
    EXPECT_TRUE(rig.sql(dovecot_account_rows(dovecot, credential, caps) + more));
    put(credential, "secret", dovecot.host());
  }

  // What the engine's start does for the account: watch it and open its
  // provider.
  void begin() {
    w().accounts().track("mail");
    providers::apply(*providers::product(), w().accounts());
  }

  // Drives the worker until `done` holds or `bound` passes (a hang bound,
  // not a measure); whether `done` held.
  bool drive_until(std::function<bool()> done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    return rt->block_on(
        [](DovecotAccountRig& r, std::function<bool()> done, std::chrono::seconds bound) -> boost::asio::awaitable<bool> {
          namespace task = orvel_core::task;
          Worker& w = r.w();
          const auto give_up = std::chrono::steady_clock::now() + bound;
          while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) co_return false;
            auto got = co_await task::select(task::recv(*r.rig.pushes), task::join_next(w.jobs),
                                             task::sleep_for(std::chrono::milliseconds(100)));
            if (got.index() == 0) {
              if (auto push = std::move(std::get<0>(got))) co_await w.push_page(std::move(*push));
            } else if (got.index() == 1) {
              if (auto job = std::move(std::get<1>(got)); job && *job) co_await w.finish(std::move(**job));
            }
          }
          co_return true;
        }(*this, std::move(done), bound));
  }

  // Runs `body` as the owner; the worker's jobs run on the runtime.
  template <class F>
  auto owner(F body) {
    return rt->block_on(
        [](F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> { co_return f(); }(std::move(body)));
  }

  bool syncing() { return w().sync().runs().sync_tasks.contains("mail"); }
  // A sync run of the account, started and driven to its end.
  bool synced() {
    if (!owner([&] { return static_cast<bool>(w().sync().start_sync("mail")); })) return false;
    return drive_until([&] { return !syncing(); });
  }
  std::int64_t with_subject(const std::string& subject) {
    return count("SELECT count(*) FROM conversations WHERE a='mail' AND title='" + subject + "'");
  }
};

}  // namespace orvel_engine::worker::testing
