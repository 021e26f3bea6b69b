#include "orvelctl/engine_session.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "orvel_api/command/accounts.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvelctl/command_words.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/engine_words.hpp"
#include "orvelctl/entry.hpp"
#include "orvelctl/measure/measure.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace {

namespace fs = std::filesystem;
namespace cmd = orvel_api::command;
using orvel_api::answer::Event;
using orvel_core::Err;

using words::has_word;

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> split_blank(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) parts.emplace_back(text.substr(start, i - start));
  }
  return parts;
}

// read-timing NAME takes its options split at white space, as a script may
// pass several of them in one argument.
orvel_core::Result<Rewritten, std::string> rewrite_read_timing(std::vector<std::string> words) {
  Rewritten out;
  out.words = {std::move(words[0]), std::move(words[1])};
  for (std::size_t i = 2; i < words.size(); ++i) {
    auto options = split_blank(words[i]);
    if (options.empty()) return Err(std::string("empty read-timing option"));
    for (auto& o : options) {
      if (o == "--safe") continue;
      if (o == "--diagnose-http") {
        out.diagnose = true;
      } else if (is_one_of(o, {"--pair", "--offline", "--uncached", "--during-backfill"})) {
        out.words.push_back(std::move(o));
      } else {
        return Err("unknown read-timing option at position " + std::to_string(i - 1) +
                   "; use --uncached, --during-backfill, --offline or --diagnose-http");
      }
    }
  }
  return out;
}

// The measurements the session runs itself, each given the client and its
// words; null while not built, which ends the command with the usage text.
using Measure = Outcome (*)(Client&, Words);
struct Own {
  std::string_view word;
  Measure measure;
  bool after_first;  // given the words after the first one only
};
constexpr Own kOwn[] = {
    {"perf", perf_measure, false},     {"eta-follow", eta_follow_measure, false},
    {"app-launch", app_launch_measure, false}, {"launch", launch_measure, false},
    {"scale-measure", scale_measure_run, true},
};

Outcome command(Client& client, Words words, const fs::path& profile) {
  if (!words.empty()) {
    for (const auto& own : kOwn) {
      if (words[0] != own.word) continue;
      if (own.measure == nullptr) return Err(std::string(kUsage));
      return own.measure(client, own.after_first ? words.subspan(1) : words);
    }
  }
  return dispatch(client, words, profile);
}

// From the start to the command's end; the caller joins the engine.
Outcome ready_then_run(Client& client, Words words, const fs::path& profile) {
  const std::string not_started = "engine did not start";
  auto first = client.next(std::chrono::steady_clock::now() + kReadyLimit);
  if (!first) return Err(not_started);
  if (auto* failed = std::get_if<Event::Failed>(&first->v)) return Err(failed->fault.message());
  if (!std::holds_alternative<Event::Ready>(first->v)) return Err(not_started);
  if (DOWNLOAD_ANYWAY) {
    auto r = client.ask_id(cmd::DownloadAnyway{true});
    if (!r) return Err(std::move(r).error());
  }
  return command(client, words, profile);
}

}  // namespace

orvel_core::Result<Rewritten, std::string> rewrite(std::vector<std::string> words) {
  if (words.size() >= 2 && words[0] == "read-timing") return rewrite_read_timing(std::move(words));
  Rewritten out;
  if (!words.empty() && words[0] == "show") {
    const auto before = words.size();
    std::erase(words, std::string("--diagnose-http"));
    out.diagnose = words.size() != before;
  }
  out.words = std::move(words);
  return out;
}

orvel_core::Result<orvel_engine::api::Options, std::string> options_for(const fs::path& profile,
                                                                        Words words,
                                                                        bool diagnose) {
  orvel_engine::api::Options o;
  o.profile = profile;
  o.peers = nullptr;
  o.providers = orvel_engine::providers::product();
  o.diagnose_http = diagnose;
  o.this_is_the_profile = THIS_IS_THE_PROFILE;
  o.fixture = false;
  const std::string_view first = words.empty() ? std::string_view() : std::string_view(words[0]);
  o.allow_send = first == "delivery-check" && has_word(words, "--allow-send");
  const std::vector<std::string_view> views(words.begin(), words.end());
  const auto form = command_words::engine_options(views);
  o.background = form.background;
  using orvel_api::accounts::NetworkPath;
  o.network = has_word(words, "--unmetered") ? NetworkPath::Unmetered
              : has_word(words, "--offline") ? NetworkPath::Offline
                                             : NetworkPath::Unknown;
  o.prefetch = form.prefetch || has_word(words, "--unmetered");
  auto poll = ms(words, "--poll-ms", std::chrono::milliseconds(60000));
  if (!poll) return Err(std::move(poll).error());
  o.poll = *poll;
  return o;
}

Outcome run(const fs::path& profile, std::vector<std::string> words, std::ostream& out) {
  auto rewritten = rewrite(std::move(words));
  if (!rewritten) return Err(std::move(rewritten).error());
  const Words command_words = rewritten->words;
  auto options = options_for(profile, command_words, rewritten->diagnose);
  if (!options) return Err(std::move(options).error());

  const Instant started = std::chrono::steady_clock::now();
  auto [wake_tx, wake_rx] = orvel_core::task::channel<Wake>(1);

  const auto check = orvel_engine::api::check_profile(profile);
  if (const auto* newer = std::get_if<orvel_engine::api::CheckOutcome::Newer>(&check.v))
    return Err("profile is from a newer version (schema " + std::to_string(newer->version) +
               "; this build reads up to " + std::to_string(newer->supported) +
               "); it was not changed");

  // Never blocks: a pending wake-up already tells the client to look.
  auto engine = orvel_engine::Engine::start(
      std::move(*options), [tx = std::move(wake_tx)]() mutable { (void)tx.try_send(Wake{}); });
  if (!engine) return Err(engine.error().message());
  std::optional<orvel_core::task::BroadcastReceiver<orvel_api::profile::RepairProgress>> repair;
  if (!command_words.empty() && command_words[0] == "app-launch")
    repair.emplace((*engine)->subscribe_repair());
  Client client(std::move(*engine), std::move(wake_rx), profile, started, std::move(repair),
                rewritten->diagnose, out);

  auto result = ready_then_run(client, command_words, profile);
  orvel_engine::Engine::join(client.take_engine());
  return result;
}

}  // namespace orvelctl::engine
