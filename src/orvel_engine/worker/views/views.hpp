#pragma once

// Reading: what the clients show (the scope of each account's list, the
// open conversation) and the body, image and file work done for it. The
// handlers (scopes, the reader, warm bodies, images) are in this folder.
// Owner thread only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_core/task/spawn.hpp"

namespace orvel_engine::worker {

class Views {
 public:
  // The list scope a client shows for `account`.
  void set_scope(std::string account, std::string scope) {
    view_scopes_.insert_or_assign(std::move(account), std::move(scope));
  }
  // The conversation `request` opened in the reader, in place of any other.
  void open_reader(orvel_api::list::Key key, std::string request) {
    open_conversation_.emplace(std::move(key), std::move(request));
  }
  // The conversation open in the reader and the request that opened it.
  const std::optional<std::pair<orvel_api::list::Key, std::string>>& open_reader() const {
    return open_conversation_;
  }
  // The reader `open` closed: the open conversation is forgotten when it
  // was that one.
  void close_reader(std::string_view open) {
    if (open_conversation_ && open_conversation_->second == open) open_conversation_.reset();
  }
  // The account's warming may go on.
  void resume_warm(std::string_view account) {
    if (auto it = warm_set_.find(account); it != warm_set_.end()) warm_set_.erase(it);
  }
  // Whether work someone waits for runs: a server search, a file fetch, a
  // conversation asked for. Body fetches are BodyFetches' own.
  bool busy() const {
    if (server_searches_ > 0) return true;
    if (!conversation_waiters_.empty()) return true;
    if (!file_tasks_.empty()) return true;
    return false;
  }

 private:
  std::optional<std::pair<orvel_api::list::Key, std::string>> open_conversation_;
  std::map<std::string, std::string, std::less<>> view_scopes_;
  std::set<std::string, std::less<>> warm_set_;
  std::map<orvel_api::list::Key, std::vector<std::pair<std::uint64_t, std::string>>> conversation_waiters_;
  std::map<std::uint64_t, std::pair<orvel_core::task::AbortHandle, std::filesystem::path>> file_tasks_;
  std::uint64_t server_searches_ = 0;
};

}  // namespace orvel_engine::worker
