#pragma once

// One account of the directory: its rights, write rights, how much of its
// mail is here and what the history download does, its sync, trouble,
// prefetch and repair state, identities, step check, Google client situation,
// send limit and last check and sync times. Runs on a query thread inside the
// directory's read transaction.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/result.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::read {

struct Meta;

// What the directory reads once for all of its accounts.
struct AccountInputs {
  const std::vector<orvel_store::imap::ImapAccount>& imap;
  const std::vector<orvel_api::mail::BoxInfo>& boxes;  // of every account
  const std::map<std::string, std::int64_t, std::less<>>& sync_times;
  // The monotonic time the repair-count cache is judged by.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// The record of `info`. The first store failure ends it (only a failing
// lookup of an old grant's client is dropped). Its one write is the
// repair-count cache of `meta`: a count read 5 or more whole seconds ago is
// read again.
orvel_core::Result<orvel_api::accounts::Account, orvel_api::fault::Fault> account_record(
    orvel_store::Store& store, Meta& meta, const orvel_api::mail::AccountInfo& info,
    const AccountInputs& inputs);

}  // namespace orvel_engine::read
