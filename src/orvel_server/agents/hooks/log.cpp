#include "orvel_server/agents/hooks/log.hpp"

#include <limits>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/hooks/hooks.hpp"

namespace orvel_server::agents::hooks {

namespace json = orvel_core::json;

namespace {

constexpr std::pair<State, std::string_view> kStates[] = {
    {State::Running, "running"}, {State::Done, "done"},     {State::Retrying, "retrying"},
    {State::Waiting, "waiting"}, {State::Failed, "failed"}, {State::Unsure, "unsure"},
};

std::optional<std::int64_t> signed_of(const json::Value& v) {
  if (v.is_signed()) return v.as_signed();
  if (v.is_unsigned() && v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.as_unsigned());
  return std::nullopt;
}

// Reads one firing; none when a required member is missing or a member has
// the wrong type. Other members are ignored.
std::optional<Firing> firing_of(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  Firing f;
  auto text = [&v](std::string_view key, std::string& into, bool required) {
    const json::Value* m = v.find(key);
    if (m == nullptr) return !required;
    if (!m->is_string()) return false;
    into = std::string(m->as_string());
    return true;
  };
  if (!text("hook", f.hook, true) || !text("conversation", f.conversation, true) ||
      !text("account", f.account, false) || !text("message", f.message, true) ||
      !text("subject", f.subject, true) || !text("from", f.from, true) || !text("preview", f.preview, false))
    return std::nullopt;
  if (const json::Value* m = v.find("address"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    f.address = std::string(m->as_string());
  }
  const json::Value* at = v.find("at_ms");
  if (at == nullptr || !signed_of(*at)) return std::nullopt;
  f.at_ms = *signed_of(*at);
  if (const json::Value* m = v.find("arrived_ms")) {
    if (!signed_of(*m)) return std::nullopt;
    f.arrived_ms = *signed_of(*m);
  }
  const json::Value* state = v.find("state");
  if (state == nullptr || !state->is_string()) return std::nullopt;
  bool known = false;
  for (const auto& [s, name] : kStates)
    if (state->as_string() == name) {
      f.state = s;
      known = true;
    }
  if (!known) return std::nullopt;
  if (const json::Value* m = v.find("tries")) {
    if (!m->is_unsigned() || m->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    f.tries = static_cast<std::uint32_t>(m->as_unsigned());
  }
  if (const json::Value* m = v.find("next_ms"); m != nullptr && !m->is_null()) {
    if (!signed_of(*m)) return std::nullopt;
    f.next_ms = *signed_of(*m);
  }
  if (const json::Value* m = v.find("result"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    f.result = std::string(m->as_string());
  }
  return f;
}

void add_member(std::string& out, bool& first, std::string_view key, const json::Value& value) {
  out += first ? "" : ",";
  first = false;
  out += json::to_text(json::Value(key));
  out += ':';
  out += json::to_text(value);
}

std::string firing_text(const Firing& f) {
  std::string out = "{";
  bool first = true;
  add_member(out, first, "hook", json::Value(f.hook));
  add_member(out, first, "conversation", json::Value(f.conversation));
  add_member(out, first, "account", json::Value(f.account));
  add_member(out, first, "message", json::Value(f.message));
  add_member(out, first, "subject", json::Value(f.subject));
  add_member(out, first, "from", json::Value(f.from));
  if (f.address) add_member(out, first, "address", json::Value(*f.address));
  if (!f.preview.empty()) add_member(out, first, "preview", json::Value(f.preview));
  add_member(out, first, "at_ms", json::Value(f.at_ms));
  add_member(out, first, "arrived_ms", json::Value(f.arrived_ms));
  add_member(out, first, "state", json::Value(state_name(f.state)));
  add_member(out, first, "tries", json::Value(static_cast<std::uint64_t>(f.tries)));
  if (f.next_ms) add_member(out, first, "next_ms", json::Value(*f.next_ms));
  if (f.result) add_member(out, first, "result", json::Value(*f.result));
  out += "}";
  return out;
}

std::int64_t plus(std::int64_t now, std::int64_t delay) {
  return now > std::numeric_limits<std::int64_t>::max() - delay ? std::numeric_limits<std::int64_t>::max()
                                                                 : now + delay;
}

}  // namespace

std::string_view state_name(State state) {
  for (const auto& [s, name] : kStates)
    if (s == state) return name;
  return "failed";
}

bool finished(State state) { return state == State::Done || state == State::Failed || state == State::Unsure; }

void Log::trim() {
  std::size_t count = 0;
  for (const auto& f : firings) count += finished(f.state) ? 1 : 0;
  if (count <= 200) return;
  std::size_t drop = count - 200;
  std::erase_if(firings, [&drop](const Firing& f) {
    if (drop == 0 || !finished(f.state)) return false;
    --drop;
    return true;
  });
}

Firing* Log::find(std::string_view hook, std::string_view message) {
  for (auto it = firings.rbegin(); it != firings.rend(); ++it)
    if (it->hook == hook && it->message == message) return &*it;
  return nullptr;
}

void Log::add(std::vector<Firing> fresh) {
  for (auto& f : fresh)
    if (find(f.hook, f.message) == nullptr) firings.push_back(std::move(f));
}

bool Log::recover(const std::vector<Hook>& hooks, std::int64_t now) {
  bool changed = false;
  for (auto& f : firings) {
    if (f.state != State::Running) continue;
    changed = true;
    f.next_ms.reset();
    const Hook* hook = nullptr;
    for (const auto& h : hooks)
      if (h.name == f.hook) {
        hook = &h;
        break;
      }
    if (hook != nullptr && !std::holds_alternative<run::Target::Command>(hook->run.v)) {
      f.state = State::Retrying;
      f.next_ms = now;
    } else {
      f.state = State::Unsure;
      f.result = "Not sure it ran; it won't run again by itself.";
    }
  }
  return changed;
}

std::string log_text(const Log& log) {
  std::string out = "{";
  if (log.after) out += "\"after\":" + std::to_string(*log.after) + ",";
  out += "\"firings\":[";
  for (std::size_t i = 0; i < log.firings.size(); ++i) {
    if (i > 0) out += ",";
    out += firing_text(log.firings[i]);
  }
  out += "]}";
  return out;
}

std::optional<Log> read_log_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  Log log;
  if (const json::Value* after = value->find("after"); after != nullptr && !after->is_null()) {
    if (!signed_of(*after)) return std::nullopt;
    log.after = *signed_of(*after);
  }
  if (const json::Value* list = value->find("firings")) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& item : list->as_array()) {
      auto f = firing_of(item);
      if (!f) return std::nullopt;
      log.firings.push_back(std::move(*f));
    }
  }
  return log;
}

void Logs::save(const Log& log) { (void)write(path_, log_text(log)); }

void Logs::set(std::string_view hook, std::string_view message, State state, std::optional<std::string> note,
               std::optional<std::int64_t> next) {
  std::lock_guard held(m_);
  Firing* f = log_.find(hook, message);
  if (f == nullptr) return;
  f->state = state;
  f->result = std::move(note);
  f->next_ms = next;
  log_.trim();
  save(log_);
}

std::optional<Firing> Logs::tried(std::string_view hook, std::string_view message) {
  std::lock_guard held(m_);
  Firing* f = log_.find(hook, message);
  if (f == nullptr) return std::nullopt;
  f->state = State::Running;
  if (f->tries < std::numeric_limits<std::uint32_t>::max()) ++f->tries;
  f->next_ms.reset();
  f->result.reset();
  Firing copy = *f;
  save(log_);
  return copy;
}

void Logs::finished(std::string_view hook, std::string_view message, const run::Outcome& outcome, std::int64_t now) {
  static constexpr std::int64_t kDelays[] = {30'000, 120'000, 600'000, 3'600'000, 21'600'000};
  std::lock_guard held(m_);
  Firing* f = log_.find(hook, message);
  if (f == nullptr) return;
  f->next_ms.reset();
  switch (outcome.kind) {
    case run::Outcome::Kind::Done:
      f->state = State::Done;
      f->result = outcome.text;
      break;
    case run::Outcome::Kind::Failed:
      f->state = State::Failed;
      f->result = outcome.text;
      break;
    case run::Outcome::Kind::Retry:
      if (f->tries <= 5) {
        f->state = State::Retrying;
        f->result = outcome.text;
        f->next_ms = plus(now, kDelays[(f->tries == 0 ? 1 : f->tries) - 1]);
      } else {
        f->state = State::Failed;
        f->result = outcome.text + " Gave up after 6 tries.";
      }
      break;
  }
  log_.trim();
  save(log_);
}

}  // namespace orvel_server::agents::hooks
