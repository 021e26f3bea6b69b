#include "orvel_engine/worker/jobs/gmail_write_batch.hpp"

#include <algorithm>

namespace orvel_engine::worker::batch {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;

Result<std::string, Fault> label_of(std::string_view account, std::string_view field) {
  constexpr std::string_view kBox = "box:";
  if (field == "unread") return std::string(account) + ":g:l:UNREAD";
  if (field == "starred") return std::string(account) + ":g:l:STARRED";
  if (field.starts_with(kBox)) return std::string(field.substr(kBox.size()));
  return Err(Fault(Fault::Invalid{}));
}

Sorted sort_jobs(std::vector<orvel_api::mail::Job> jobs, const std::map<std::string, std::set<std::string>>& members,
                 const std::optional<std::set<std::string>>& changed, const std::set<std::string>& own, bool undo) {
  Sorted out;
  for (auto& job : jobs) {
    const auto current = [&](const std::string& field) {
      const auto m = members.find(field);
      return m != members.end() && m->second.contains(job.entry);
    };
    bool moved = false;
    bool done = true;
    for (const auto& [field, before, desired] : job.patches) {
      const bool now = current(field);
      moved = moved || now != before;
      done = done && now == desired;
    }
    const bool foreign = moved || (changed && changed->contains(job.entry) && !own.contains(job.entry));
    if (job.state == "uncertain" && done)
      out.already_applied.push_back(std::move(job));
    else if (moved && undo)
      out.conflicts.push_back(std::move(job));
    else if (done)
      out.satisfied.push_back(std::move(job));
    else if (foreign)
      out.conflicts.push_back(std::move(job));
    else
      out.to_write.push_back(std::move(job));
  }
  return out;
}

asio::awaitable<Result<Sorted, Fault>> gmail_write_batch(GmailBatch batch) {
  Sorted sorted;
  if (!batch.check) {
    sorted.to_write = std::move(batch.jobs);
  } else {
    std::map<std::string, std::set<std::string>> members;
    for (const auto& [field, label] : batch.pairs) {
      auto listing = batch.source->label_members(label);
      auto got = co_await std::move(listing);
      if (!got) co_return Err(Fault::from(got.error()));
      members[field] = std::move(*got);
    }
    std::optional<std::set<std::string>> changed;
    if (batch.history_start) {
      std::vector<std::string> labels;
      for (const auto& pair : batch.pairs) labels.push_back(pair.second);
      auto reading = batch.source->label_events_since(std::move(labels), *batch.history_start);
      auto got = co_await std::move(reading);
      if (!got) co_return Err(Fault::from(got.error()));
      changed = std::move(*got);
    }
    sorted = sort_jobs(std::move(batch.jobs), members, changed, batch.own, batch.undo);
  }
  if (!sorted.to_write.empty()) {
    std::vector<std::string> entries;
    entries.reserve(sorted.to_write.size());
    for (const auto& job : sorted.to_write) entries.push_back(job.entry);
    auto writing = batch.source->batch_modify(std::move(entries), batch.add, batch.remove);
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return Err(Fault::from(wrote.error()));
  }
  co_return sorted;
}

}  // namespace orvel_engine::worker::batch
