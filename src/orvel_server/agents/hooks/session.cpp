#include "orvel_server/agents/hooks/session.hpp"

#include <algorithm>
#include <tuple>

#include <boost/system/system_error.hpp>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/hooks/tools.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/hub/hub.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::hooks {

namespace json = orvel_core::json;
namespace command = orvel_api::command;
using orvel_api::answer::Answer;

namespace {

constexpr std::size_t kRunsAtOnce = 4;
constexpr std::int64_t kWaitAgain = 60'000;
constexpr std::int64_t kLongestWait = 86'400'000;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = orvel_text::decode(text, i);
    i += d.len;
    orvel_text::append_utf8(out, orvel_core::unicode::to_lower(d.c));
  }
  return out;
}

// One run of a firing, recorded in the log when it ends.
boost::asio::awaitable<void> fire(run::Target target, json::Value body, std::string text, std::string key,
                                  std::string hook, std::string message, std::shared_ptr<Logs> logs,
                                  run::Limits limits, std::function<std::int64_t()> now) {
  auto outcome = co_await run::run(std::move(target), std::move(body), std::move(text), std::move(key), limits);
  logs->finished(hook, message, outcome, now());
}

boost::asio::awaitable<void> session_task(std::filesystem::path profile, Ask ask) {
  auto session = Session::open(std::move(profile), std::move(ask), wall_ms());
  co_await session->turn_forever();
}

}  // namespace

json::Value payload(const Firing& f) {
  json::Value message(json::Object{
      {"conversation", json::Value(f.conversation)},
      {"account", json::Value(f.account)},
      {"message", json::Value(f.message)},
      {"from", json::Value(f.from)},
      {"address", f.address ? json::Value(*f.address) : json::Value(nullptr)},
      {"subject", json::Value(f.subject)},
      {"preview", json::Value(f.preview)},
      {"arrived", json::Value(tools::iso(f.arrived_ms))},
  });
  return json::Value(json::Object{{"hook", json::Value(f.hook)}, {"message", message}});
}

Firing firing(const std::string& hook, const orvel_api::list::Arrival& item, std::int64_t now) {
  Firing f;
  f.hook = hook;
  f.conversation = item.key.id;
  f.account = item.key.account;
  f.message = item.message;
  f.subject = item.subject;
  f.from = item.from;
  f.address = item.address;
  f.preview = item.preview;
  f.at_ms = now;
  f.next_ms = now;
  f.arrived_ms = item.arrived_ms;
  f.state = State::Retrying;
  return f;
}

bool labelled(std::string_view label, const std::vector<std::string>& ids,
              const std::vector<std::pair<std::string, std::string>>& names) {
  const std::string_view wanted = orvel_text::trim_white_space(label);
  const std::string wanted_lower = lower_text(wanted);
  for (const auto& id : ids) {
    if (id == wanted) return true;
    for (const auto& [box, name] : names)
      if (box == id && lower_text(name) == wanted_lower) return true;
  }
  return false;
}

std::optional<std::filesystem::file_time_type> modified(const std::filesystem::path& profile) {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(profile / "hooks.json", ec);
  if (ec) return std::nullopt;
  return time;
}

std::unique_ptr<Session> Session::open(std::filesystem::path profile, Ask ask, std::int64_t now) {
  std::unique_ptr<Session> s(new Session());
  s->now = &wall_ms;
  s->profile_ = std::move(profile);
  s->ask_ = std::move(ask);
  s->hooks_time_ = modified(s->profile_);
  auto loaded = load(s->profile_);
  s->hooks_ = std::move(loaded.hooks);
  s->problem_ = std::move(loaded.problem);
  s->logs_ = std::make_shared<Logs>(s->profile_ / "hooks-log.json", read_log(s->profile_));
  auto held = s->logs_->lock();
  if (held.log.recover(s->hooks_, now)) {
    held.log.trim();
    s->logs_->save(held.log);
  }
  return s;
}

void Session::reread() {
  auto time = modified(profile_);
  if (time == hooks_time_) return;
  hooks_time_ = time;
  auto loaded = load(profile_);
  hooks_ = std::move(loaded.hooks);
  problem_ = std::move(loaded.problem);
}

boost::asio::awaitable<void> Session::tick() {
  std::erase_if(running_, [](const auto& task) { return task.is_finished(); });
  reread();
  bool looked;
  {
    auto held = logs_->lock();
    looked = held.log.after.has_value();
  }
  if (!looked) {
    co_await begin();
    co_return;
  }
  co_await arrivals();
  if (!problem_ && running_.size() < kRunsAtOnce) co_await due(kRunsAtOnce - running_.size());
}

boost::asio::awaitable<void> Session::turn_forever() {
  for (;;) {
    // No failure of a turn ends the session; a stop of the task itself
    // (a cancelled wait) still does.
    try {
      co_await tick();
    } catch (const boost::system::system_error&) {
      throw;
    } catch (const std::exception&) {
    }
    co_await orvel_core::task::sleep(std::chrono::seconds(3));
  }
}

boost::asio::awaitable<void> Session::begin() {
  command::Command first(command::NewMail{0, 1, false});
  auto asked = co_await ask_(std::move(first));
  if (!asked) co_return;
  const auto* page = std::get_if<Answer::Arrivals>(&asked->v);
  if (page == nullptr) co_return;
  auto held = logs_->lock();
  held.log.after = page->value.last;
  logs_->save(held.log);
}

boost::asio::awaitable<void> Session::arrivals() {
  std::int64_t after;
  {
    auto held = logs_->lock();
    if (!held.log.after) co_return;
    after = *held.log.after;
  }
  command::Command next(command::NewMail{after, 100, false});
  auto asked = co_await ask_(std::move(next));
  if (!asked) co_return;
  const auto* page = std::get_if<Answer::Arrivals>(&asked->v);
  if (page == nullptr) co_return;
  if (page->value.items.empty()) {
    if (page->value.last < after) {
      auto held = logs_->lock();
      held.log.after = page->value.last;
      logs_->save(held.log);
    }
    co_return;
  }
  const std::int64_t at = now();
  Seen seen;
  std::vector<Firing> fresh;
  std::int64_t reached = after;
  for (const auto& item : page->value.items) {
    auto hooks = co_await matched(item, seen);
    if (!hooks) break;
    reached = item.seq;
    for (const Hook* hook : *hooks) fresh.push_back(firing(hook->name, item, at));
  }
  auto held = logs_->lock();
  held.log.after = reached;
  held.log.add(std::move(fresh));
  held.log.trim();
  logs_->save(held.log);
}

boost::asio::awaitable<std::optional<std::vector<const Hook*>>> Session::matched(const orvel_api::list::Arrival& item,
                                                                                Seen& seen) {
  std::vector<const Hook*> out;
  for (const auto& hook : hooks_) {
    if (hook.off) continue;
    const Match m = co_await matches(hook, item, seen);
    if (m == Match::Failed) co_return std::nullopt;
    if (m == Match::Yes) out.push_back(&hook);
  }
  co_return out;
}

boost::asio::awaitable<Session::Match> Session::matches(const Hook& hook, const orvel_api::list::Arrival& item,
                                                        Seen& seen) {
  const When& when = hook.when;
  if (when.from && !from_matches(*when.from, item.address)) co_return Match::No;
  if (when.label) {
    if (!seen.reader || !(*seen.reader == item.key)) {
      command::Command tail(command::ReaderTail{item.key});
      auto asked = co_await ask_(std::move(tail));
      if (!asked) co_return Match::Failed;
      const auto* page = std::get_if<Answer::Reader>(&asked->v);
      if (page == nullptr) co_return Match::Failed;
      seen.mailboxes.clear();
      for (const auto& m : page->value.messages) seen.mailboxes[m.header.id] = m.header.mailboxes;
      seen.reader = item.key;
    }
    if (!seen.boxes) {
      command::Command directory(command::Directory{});
      auto asked = co_await ask_(std::move(directory));
      if (!asked) co_return Match::Failed;
      const auto* page = std::get_if<Answer::Directory>(&asked->v);
      if (page == nullptr) co_return Match::Failed;
      std::vector<std::pair<std::string, std::string>> boxes;
      for (const auto& box : page->value.boxes) boxes.emplace_back(box.id, box.name);
      seen.boxes = std::move(boxes);
    }
    auto found = seen.mailboxes.find(item.message);
    const std::vector<std::string> none;
    if (!labelled(*when.label, found == seen.mailboxes.end() ? none : found->second, *seen.boxes))
      co_return Match::No;
  }
  if (when.search) {
    auto known = seen.searches.find(hook.name);
    if (known == seen.searches.end()) {
      std::set<std::string> hits;
      std::optional<std::string> cursor;
      for (;;) {
        command::Command search(command::SearchMail{*when.search, "@everywhere", 50, cursor});
        auto asked = co_await ask_(std::move(search));
        if (!asked) co_return Match::Failed;
        const auto* page = std::get_if<Answer::SearchPage>(&asked->v);
        if (page == nullptr) co_return Match::Failed;
        for (const auto& hit : page->value.hits) hits.insert(hit.row.key.id);
        if (!page->value.next) break;
        cursor = page->value.next;
      }
      known = seen.searches.emplace(hook.name, std::move(hits)).first;
    }
    if (!known->second.contains(item.key.id)) co_return Match::No;
  }
  if (when.important) {
    auto known = seen.categories.find(item.key.id);
    if (known == seen.categories.end()) {
      command::Command summaries(command::Summaries{"@inboxes", {item.key}});
      auto asked = co_await ask_(std::move(summaries));
      if (!asked) co_return Match::Failed;
      const auto* list = std::get_if<Answer::Summaries>(&asked->v);
      if (list == nullptr) co_return Match::Failed;
      std::string category = list->value.empty() ? std::string() : list->value.front().facts.category;
      known = seen.categories.emplace(item.key.id, std::move(category)).first;
    }
    if ((known->second == "People") != *when.important) co_return Match::No;
  }
  co_return Match::Yes;
}

boost::asio::awaitable<bool> Session::connected() {
  command::Command status(command::MorvaneStatus{});
  auto asked = co_await ask_(std::move(status));
  if (!asked) co_return false;
  const auto* state = std::get_if<Answer::Morvane>(&asked->v);
  co_return state != nullptr && state->value.on;
}

boost::asio::awaitable<void> Session::due(std::size_t room) {
  const std::int64_t at = now();
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::string>> waiting;
  {
    auto held = logs_->lock();
    for (const auto& f : held.log.firings)
      if ((f.state == State::Retrying || f.state == State::Waiting) && f.next_ms && *f.next_ms <= at)
        waiting.emplace_back(*f.next_ms, f.at_ms, f.hook, f.message);
  }
  std::sort(waiting.begin(), waiting.end());
  for (const auto& [next_ms, at_ms, hook_name, message] : waiting) {
    if (room == 0) break;
    const Hook* hook = nullptr;
    for (const auto& h : hooks_)
      if (h.name == hook_name && !h.off) {
        hook = &h;
        break;
      }
    if (hook == nullptr) {
      logs_->set(hook_name, message, State::Failed, "Stopped: the hook is off.", std::nullopt);
      continue;
    }
    if (std::holds_alternative<run::MorvaneTarget>(hook->run.v) && !(co_await connected())) {
      if (at - at_ms < kLongestWait)
        logs_->set(hook_name, message, State::Waiting, "Waits for \"orvelctl control connect_morvane\".", at + kWaitAgain);
      else
        logs_->set(hook_name, message, State::Failed, "Morvane wasn't connected.", std::nullopt);
      continue;
    }
    auto started = logs_->tried(hook_name, message);
    if (!started) continue;
    run::Target target = hook->run;
    json::Value body = payload(*started);
    std::string text = told(*hook, *started);
    std::string key = hook_name + "|" + message;
    std::string name = hook_name;
    std::string id = message;
    std::shared_ptr<Logs> logs = logs_;
    std::function<std::int64_t()> clock = now;
    auto executor = co_await boost::asio::this_coro::executor;
    running_.push_back(orvel_core::task::spawn(
        executor, fire(std::move(target), std::move(body), std::move(text), std::move(key), std::move(name),
                       std::move(id), std::move(logs), limits, std::move(clock))));
    --room;
  }
}

void start(std::shared_ptr<hub::Hub> hub, std::shared_ptr<Agents> agents) {
  auto* runtime = orvel_core::task::Runtime::current();
  if (!hub || !agents || runtime == nullptr) return;
  Ask ask = [hub](command::Command c) { return agents::ask(*hub, std::move(c)); };
  std::filesystem::path profile = agents->profile;
  (void)runtime->spawn(session_task(std::move(profile), std::move(ask)));
}

}  // namespace orvel_server::agents::hooks
