#pragma once

// The body of a Gmail account's write batch: queued label changes of one kind
// written with one batchModify per 1000 messages. A batch that is not fresh,
// or that undoes earlier changes, first reads the labels' members (and the
// account's history since its floor) to sort out jobs already done or
// changed elsewhere. Runs on the task runtime with the values moved into
// it; it touches no store.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/worker/mail/settlement.hpp"
#include "source_gmail/gmail.hpp"

namespace orvel_engine::worker::batch {

using orvel_api::fault::Fault;

// The label collection a patch field stands for on a Gmail account;
// Invalid for a field that is no label.
orvel_core::Result<std::string, Fault> label_of(std::string_view account, std::string_view field);

struct GmailBatch {
  std::unique_ptr<source_gmail::Gmail> source;
  std::vector<orvel_api::mail::Job> jobs;                  // in claim order
  std::vector<std::pair<std::string, std::string>> pairs;  // (patch field, label collection)
  std::vector<std::string> add;                            // labels to set
  std::vector<std::string> remove;                         // labels to clear
  std::set<std::string> own;                               // entries changed by this computer's own writes
  std::optional<std::string> history_start;
  bool check = false;  // read what the server holds before writing
  bool undo = false;   // the first job undoes an earlier one
};

// Sorts the jobs by what the server shows: `members` holds each patch
// field's label members, `changed` the entries whose labels changed since
// the history start (none when unknown).
Sorted sort_jobs(std::vector<orvel_api::mail::Job> jobs, const std::map<std::string, std::set<std::string>>& members,
                 const std::optional<std::set<std::string>>& changed, const std::set<std::string>& own, bool undo);

// Reads what the batch needs, writes the jobs left to write and returns
// how they were sorted, or the fault that stopped it.
boost::asio::awaitable<orvel_core::Result<Sorted, Fault>> gmail_write_batch(GmailBatch batch);

}  // namespace orvel_engine::worker::batch
