#pragma once

// Reading: what the clients show (the scope of each account's list, the
// open conversation) and the body, image and file work done for it. The
// viewing role (viewer.hpp) holds it; its handlers (scopes, the reader, warm
// bodies, images) are in this folder. Owner thread only.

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
  // The list scope a client shows for `account`; warming starts afresh.
  void set_scope(std::string account, std::string scope) {
    warmed_.erase(account);
    view_scopes_.insert_or_assign(std::move(account), std::move(scope));
  }
  const std::string* scope(std::string_view account) const {
    auto found = view_scopes_.find(account);
    return found == view_scopes_.end() ? nullptr : &found->second;
  }
  // Every account's list scope, by account.
  const std::map<std::string, std::string, std::less<>>& scopes() const { return view_scopes_; }
  // The conversations on screen for `account`, in order and without
  // repeats; whether they differ from those reported before.
  bool set_rows(const std::string& account, std::vector<std::string> rows) {
    auto found = rows_in_view_.find(account);
    if (found != rows_in_view_.end() && found->second == rows) return false;
    rows_in_view_.insert_or_assign(account, std::move(rows));
    return true;
  }
  const std::vector<std::string>* rows(std::string_view account) const {
    auto found = rows_in_view_.find(account);
    return found == rows_in_view_.end() ? nullptr : &found->second;
  }
  // What body warming has taken up for each account.
  std::set<std::string, std::less<>>& warmed(const std::string& account) { return warmed_[account]; }
  bool warmed_any(std::string_view account) const { return warmed_.find(account) != warmed_.end(); }
  // The opened conversation whose bodies are read eagerly.
  void set_eager(orvel_api::list::Key key) { eager_ = std::move(key); }
  std::optional<orvel_api::list::Key> take_eager() { return std::exchange(eager_, std::nullopt); }
  const std::optional<orvel_api::list::Key>& eager() const { return eager_; }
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
  // Everything shown of the account forgotten: its scope, rows and warming,
  // and the reader when it shows one of its conversations.
  void forget_account(std::string_view account) {
    if (auto it = view_scopes_.find(account); it != view_scopes_.end()) view_scopes_.erase(it);
    if (auto it = rows_in_view_.find(account); it != rows_in_view_.end()) rows_in_view_.erase(it);
    if (auto it = warmed_.find(account); it != warmed_.end()) warmed_.erase(it);
    resume_warm(account);
    if (open_conversation_ && open_conversation_->first.account == account) open_conversation_.reset();
    if (eager_ && eager_->account == account) eager_.reset();
  }
  // The account's warming may go on.
  void resume_warm(std::string_view account) {
    if (auto it = warm_set_.find(account); it != warm_set_.end()) warm_set_.erase(it);
  }
  // The account cannot be reached: no speculative read starts for it until
  // its warming is resumed.
  void pause_warm(std::string account) { warm_set_.insert(std::move(account)); }
  bool warm_paused(std::string_view account) const { return warm_set_.find(account) != warm_set_.end(); }
  // A server search started, or ended.
  void search_started() { ++server_searches_; }
  void search_ended() {
    if (server_searches_ > 0) --server_searches_;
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
  std::map<std::string, std::vector<std::string>, std::less<>> rows_in_view_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> warmed_;
  std::optional<orvel_api::list::Key> eager_;
  std::set<std::string, std::less<>> warm_set_;
  std::map<orvel_api::list::Key, std::vector<std::pair<std::uint64_t, std::string>>> conversation_waiters_;
  std::map<std::uint64_t, std::pair<orvel_core::task::AbortHandle, std::filesystem::path>> file_tasks_;
  std::uint64_t server_searches_ = 0;
};

}  // namespace orvel_engine::worker
