#include "orvelctl/command_words.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "orvelctl/agents/agent_commands.hpp"
#include "orvelctl/service/service_commands.hpp"

namespace orvelctl::command_words {

namespace {

constexpr auto Any = Count::AtLeast;
constexpr auto Exactly = Count::Exactly;
constexpr bool kDestructive = true;

bool new_password(Words w) { return std::ranges::find(w, "--new") != w.end(); }
bool service_word(Words w) {
  return service::handles(w) || (w.size() == 3 && w[0] == "mcp" && w[1] == "--client");
}
bool agent_word(Words w) { return agents::handles(w); }
bool idle_launch(Words w) { return std::ranges::find(w, "--idle-s") != w.end(); }

constexpr Engine kBackground{.background = true};
constexpr Engine kPrefetch{.prefetch = true};
// The service runs the engine's own work and fetches ahead for its clients.
constexpr Engine kService{.background = true, .prefetch = true};

std::vector<Row> build() {
  std::vector<Row> r = {
      // the credential store, read and written
      {{"keychain-orphans"}, Any, 1, 2, false},
      {{"mail", "smtp"}, Any, 2, 2, false},
      {{"google-client", "add"}, Any, 2, 2, false},
      {{"google-client", "remove"}, Any, 2, 2, kDestructive},
      {{"account", "old-grant", "*", "revoke"}, Any, 4, 2, kDestructive},
      {{"account", "remove"}, Any, 2, 2, kDestructive},
  };
  for (auto what : {"add", "test", "adopt", "test-add", "password", "authorize", "adopt-now",
                    "old-grant", "move-client", "test-discard", "cancel-check"})
    r.push_back({{"account", what}, Any, 2, 2, false});
  const std::vector<Row> service_rows = {
      // the background service and the agent clients
      {{"password"}, Any, 1, 0, kDestructive, new_password},
      {{"remote", "off"}, Exactly, 2, 0, kDestructive},
      {{"remote", "off"}, Any, 2, 1, kDestructive},
      {{"service", "hosts", "remove", "*"}, Exactly, 4, 0, kDestructive},
      {{"service", "hosts", "remove"}, Any, 3, 1, kDestructive},
      {{}, Any, 0, 0, false, service_word},
      {{}, Any, 0, 0, false, agent_word},
      // reads that need no credentials
      {{"directory"}, Exactly, 1, 0, false},
      {{"mail", "identities", "*", "--refresh"}, Exactly, 4, 1, false},
      {{}, Exactly, 0, 1, false},
  };
  r.insert(r.end(), service_rows.begin(), service_rows.end());
  for (auto first : {"schema", "months", "search", "people", "images", "view", "stats", "changes",
                     "find-in", "integrity", "psl-check", "summaries", "parse-check",
                     "markup-count", "one-click-check", "stack-preview", "repair-dismiss"})
    r.push_back({{first}, Any, 1, 0, false});
  for (auto what : {"rights", "receipt", "summary", "snoozed", "draft-list", "draft-rows",
                    "draft-show", "identities", "unreadable", "sent-counts", "outgoing-list"})
    r.push_back({{"mail", what}, Any, 2, 0, false});
  const std::vector<Row> rest = {
      {{"label", "impact"}, Any, 2, 0, false},
      {{"op", "show"}, Any, 2, 0, false},
      {{"account", "list"}, Any, 2, 0, false},
      {{"account", "rename"}, Any, 2, 0, false},
      {{"account", "identity"}, Any, 2, 0, false},
      {{"compact"}, Exactly, 1, 0, false},
      {{"db-repair"}, Exactly, 1, 0, false},
      {{"profile-facts"}, Exactly, 1, 0, false},
      {{"start-failure"}, Exactly, 1, 0, false},
      {{"first-launch-plan"}, Exactly, 1, 0, false},
      // destructive commands that read the credential store
      {{"mail", "detach"}, Any, 2, 1, kDestructive},
      {{"mail", "discard-send"}, Any, 2, 1, kDestructive},
      {{"mail", "draft-discard"}, Any, 2, 1, kDestructive},
      {{"mail", "draft-cleanup"}, Any, 2, 1, kDestructive},
      {{"label", "delete"}, Any, 2, 1, kDestructive},
      {{"action", "*", "*", "delete"}, Any, 4, 1, kDestructive},
      {{"mail", "act", "*", "*", "*", "trash"}, Any, 6, 1, kDestructive},
  };
  r.insert(r.end(), rest.begin(), rest.end());
  // The other forms, which read the credential store when they need it.
  for (auto first : {"perf", "read-timing", "read-close-check", "open", "reader", "action",
                     "undo-local", "provider-facts", "rich-body", "credentials", "help", "control",
                     "mcp", "tool", "agents", "service", "pair", "remote", "password",
                     "sync", "list", "show", "probe", "demo", "act", "undo", "capabilities",
                     "labels"})
    r.push_back({{first}, Any, 1, 1, false});
  for (auto what : {"policy", "act", "draft-undo-discard", "send-check", "compose", "draft-save",
                    "outgoing", "undo-send", "submit", "retry-send", "star-check", "undo"})
    r.push_back({{"mail", what}, Any, 2, 1, false});
  r.push_back({{"account", "read-only"}, Any, 2, 1, false});
  // Engine-driving forms that run on in the background or fetch ahead.
  for (auto first : {"eta-follow", "watch", "repair"})
    r.push_back({{first}, Any, 1, 1, false, nullptr, kBackground});
  r.push_back({{"launch"}, Any, 1, 1, false, idle_launch, kBackground});
  for (auto what : {"draft-type", "draft-flush", "draft-follow", "draft-resolve"})
    r.push_back({{"mail", what}, Any, 2, 1, false, nullptr, kBackground});
  r.push_back({{"*", "send-follow"}, Any, 2, 1, false, nullptr, kBackground});
  r.push_back({{"preview-timing"}, Any, 1, 1, false, nullptr, kPrefetch});
  r.push_back({{"serve"}, Any, 1, 1, false, nullptr, kService});
  return r;
}

bool same_form(const Row& a, const Row& b) {
  return a.n == b.n && a.count == b.count && a.when == b.when && a.words == b.words;
}

std::string_view first_word(const Row& row) { return row.words.empty() ? std::string_view() : row.words[0]; }

// The classifying rows with the families' rows taken in.
std::vector<Row> with_handlers() {
  std::vector<Row> table = build();
  const std::size_t classifying = table.size();
  // The classifying rows by their first word, so that each family row is
  // compared only with the few that could name its form.
  std::unordered_multimap<std::string_view, std::size_t> by_first;
  by_first.reserve(classifying);
  for (std::size_t i = 0; i < classifying; ++i) by_first.emplace(first_word(table[i]), i);
  for (auto family : {entry_rows(), engine_rows()}) {
    for (Row& row : family) {
      // The first classifying row of the same form.
      std::size_t same = classifying;
      auto [from, to] = by_first.equal_range(first_word(row));
      for (auto it = from; it != to; ++it)
        if (it->second < same && same_form(table[it->second], row)) same = it->second;
      if (same != classifying && table[same].run.by == Run::By::Elsewhere)
        table[same].run = row.run;
      else
        table.push_back(std::move(row));
    }
  }
  return table;
}

}  // namespace

bool Row::matches(Words w) const {
  if (count == Count::Exactly ? w.size() != n : w.size() < n) return false;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] != "*" && words[i] != w[i]) return false;
  return when == nullptr || when(w);
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = with_handlers();
  return table;
}

const Row* find(Words words) {
  for (const auto& row : rows())
    if (row.matches(words)) return &row;
  return nullptr;
}

const Row* find(Words words, Run::By by) {
  for (const auto& row : rows())
    if (row.run.by == by && row.matches(words)) return &row;
  return nullptr;
}

int credential_level(Words words) {
  const Row* row = find(words);
  return row == nullptr ? kUnnamedLevel : row->level;
}

Engine engine_options(Words words) {
  Engine e;
  for (const auto& row : rows()) {
    if (!row.matches(words)) continue;
    e.background = e.background || row.engine.background;
    e.prefetch = e.prefetch || row.engine.prefetch;
  }
  return e;
}

bool destructive(Words words) {
  const Row* row = find(words);
  return row != nullptr && row->destructive;
}

}  // namespace orvelctl::command_words
