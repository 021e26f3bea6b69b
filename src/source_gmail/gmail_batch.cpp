#include "source_gmail/gmail_batch.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_source/unreadable.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/walk_steps.hpp"

namespace source_gmail {

namespace gmail_batch {

constexpr std::uint64_t kThreadLimit = 2'097'152;
constexpr std::uint32_t kThreadUnits = 40;
// Thread groups read at a time, and single reads at a time within a group.
constexpr size_t kGroupsAtOnce = 6;
constexpr size_t kGroupReads = 6;

// A failed thread read that the group gets over by reading its messages
// alone (too large counts among the unreadable).
bool falls_back(const SourceError& e) { return gone(e) || orvel_source::unreadable(e).has_value(); }

struct Group {
  std::string thread_id;
  std::vector<std::string> ids;
};

std::vector<Group> groups_of(std::vector<Id> ids) {
  std::map<std::string, std::vector<std::string>> by_thread;
  for (auto& i : ids) by_thread[std::move(i.thread_id)].push_back(std::move(i.id));
  std::vector<Group> out;
  for (auto& [thread, list] : by_thread) {
    if (list.size() >= 3) {
      out.push_back(Group{thread, std::move(list)});
    } else {
      for (auto& id : list) out.push_back(Group{thread, {std::move(id)}});
    }
  }
  return out;
}

// One thread group's triples, in work-list order: the requested ids first,
// then the thread's messages that were not asked for. Its single reads run
// side by side, kGroupReads at a time.
Pending<std::vector<BatchRead>> read_group(Gmail& gmail, Group& group) {
  std::map<std::string, Message> found;
  // A thread id goes into the request path only when it is of Gmail's form;
  // otherwise the messages are read one by one, each id checked by its read.
  if (group.ids.size() >= 3 && valid(group.thread_id)) {
    std::string path = "threads/" + group.thread_id;
    auto thread =
        co_await gmail.api()->get<Thread>(path, headers(true), kThreadLimit, kThreadUnits);
    if (thread) {
      for (auto& m : thread->messages.items) {
        if (m.thread_id != group.thread_id || !valid(m.id)) {
          left_out("thread message");
          continue;
        }
        std::string key = m.id;
        found.insert_or_assign(std::move(key), std::move(m));
      }
    } else if (!falls_back(thread.error())) {
      co_return orvel_core::Err(std::move(thread).error());
    }
  }
  std::vector<std::pair<std::string, std::optional<Message>>> work;
  for (auto& id : group.ids) {
    auto hit = found.extract(id);
    work.emplace_back(std::move(id),
                      hit.empty() ? std::nullopt : std::optional<Message>(std::move(hit.mapped())));
  }
  for (auto& [id, m] : found) work.emplace_back(id, std::move(m));  // valid, ascending
  std::vector<BatchRead> out;
  out.reserve(work.size());
  auto read = [&](size_t i) -> boost::asio::awaitable<SourceResult<Got>> {
    auto& [id, m] = work[i];
    if (m) co_return Got{Got::Message{std::move(*m)}};
    co_return got_of(co_await gmail.fetch(id, true));
  };
  auto use = [&](size_t i, SourceResult<Got> got) -> boost::asio::awaitable<SourceResult<void>> {
    if (!got) co_return orvel_core::Err(std::move(got).error());
    out.push_back(BatchRead{std::move(work[i].first), group.thread_id, std::move(*got)});
    co_return SourceResult<void>();
  };
  auto walked = co_await read_in_order(work.size(), kGroupReads, read, use);
  if (!walked) co_return orvel_core::Err(std::move(walked).error());
  co_return out;
}

}  // namespace gmail_batch

orvel_core::Result<Got, SourceError> got_of(SourceResult<Message> read) {
  if (read) return Got{Got::Message{std::move(*read)}};
  if (gone(read.error())) return Got{Got::Gone{}};
  if (auto reason = orvel_source::unreadable(read.error())) return Got{Got::Unreadable{*reason}};
  return orvel_core::Err(std::move(read).error());
}

Pending<std::vector<BatchRead>> Gmail::read_many(std::vector<Id> ids) {
  auto groups = gmail_batch::groups_of(std::move(ids));
  std::vector<BatchRead> out;
  auto read = [&](size_t i) { return gmail_batch::read_group(*this, groups[i]); };
  auto use = [&](size_t, SourceResult<std::vector<BatchRead>> got)
      -> boost::asio::awaitable<SourceResult<void>> {
    if (!got) co_return orvel_core::Err(std::move(got).error());
    for (auto& r : *got) out.push_back(std::move(r));
    co_return SourceResult<void>();
  };
  auto walked = co_await read_in_order(groups.size(), gmail_batch::kGroupsAtOnce, read, use);
  if (!walked) co_return orvel_core::Err(std::move(walked).error());
  co_return out;
}

}  // namespace source_gmail
