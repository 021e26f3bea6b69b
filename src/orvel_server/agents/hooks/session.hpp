#pragma once

// The hooks session: the service's one task that runs hooks. Every 3 s it
// rereads hooks.json when it changed, looks at the mail that arrived since
// its last look, adds a firing to the hooks log for each hook a new message
// matches, and starts the due firings, at most four runs at a time. It asks
// the engine like any client and keeps what must survive a restart in the
// log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/list.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/hooks/hooks.hpp"
#include "orvel_server/agents/hooks/log.hpp"
#include "orvel_server/agents/run/run.hpp"

namespace orvel_server::hub {
class Hub;
}

namespace orvel_server::agents {
struct Agents;
}

namespace orvel_server::agents::hooks {

// One engine command, answered like any client's.
using Ask = std::function<boost::asio::awaitable<Asked>(orvel_api::command::Command)>;

// Lookups of one batch of new mail.
struct Seen {
  std::optional<orvel_api::list::Key> reader;
  std::map<std::string, std::vector<std::string>> mailboxes;  // message id: its mailbox ids
  std::map<std::string, std::set<std::string>> searches;      // hook name: conversation ids found
  std::map<std::string, std::string> categories;              // conversation id: its card's category
  std::optional<std::vector<std::pair<std::string, std::string>>> boxes;  // mailbox id, name
};

// The payload a hook's target receives for a firing.
orvel_core::json::Value payload(const Firing& firing);
// A new firing of a hook for a new message.
Firing firing(const std::string& hook, const orvel_api::list::Arrival& arrival, std::int64_t now);
// Whether a message in these mailboxes is in the label.
bool labelled(std::string_view label, const std::vector<std::string>& ids,
              const std::vector<std::pair<std::string, std::string>>& names);
// The modification time of hooks.json, or none.
std::optional<std::filesystem::file_time_type> modified(const std::filesystem::path& profile);

class Session {
 public:
  // Loads the hooks, reads the log and recovers the firings a stop cut off.
  static std::unique_ptr<Session> open(std::filesystem::path profile, Ask ask, std::int64_t now);

  // One turn: reread the hooks, look at new mail, start due firings.
  boost::asio::awaitable<void> tick();

  // Forever: a turn, then 3 s.
  boost::asio::awaitable<void> turn_forever();

  const std::vector<Hook>& hooks() const { return hooks_; }
  const std::shared_ptr<Logs>& logs() const { return logs_; }
  // The firing tasks started and not yet seen finished.
  std::vector<orvel_core::task::JoinHandle<void>>& running() { return running_; }

  // The clock, the bounds of runs; tests set them.
  std::function<std::int64_t()> now;
  run::Limits limits;

 private:
  enum class Match { Yes, No, Failed };

  void reread();
  boost::asio::awaitable<void> begin();
  boost::asio::awaitable<void> arrivals();
  boost::asio::awaitable<std::optional<std::vector<const Hook*>>> matched(const orvel_api::list::Arrival& item,
                                                                         Seen& seen);
  boost::asio::awaitable<Match> matches(const Hook& hook, const orvel_api::list::Arrival& item, Seen& seen);
  boost::asio::awaitable<void> due(std::size_t room);
  boost::asio::awaitable<bool> connected();

  std::filesystem::path profile_;
  std::vector<Hook> hooks_;
  std::optional<std::string> problem_;
  std::optional<std::filesystem::file_time_type> hooks_time_;
  std::vector<orvel_core::task::JoinHandle<void>> running_;
  Ask ask_;
  std::shared_ptr<Logs> logs_;
};

// Spawns the session task for the life of the service and returns at once.
void start(std::shared_ptr<hub::Hub> hub, std::shared_ptr<Agents> agents);

}  // namespace orvel_server::agents::hooks
