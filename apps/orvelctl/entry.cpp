#include "orvelctl/entry.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <utility>
#include <vector>

#include "orvel_platform/platform.hpp"
#include "orvel_platform/secrets.hpp"
#include "orvel_server/service/service.hpp"
#include "orvel_store/inventory.hpp"
#include "orvel_text/utf8.hpp"
#include "orvelctl/accounts/imap.hpp"
#include "orvelctl/accounts/keychain.hpp"
#include "orvelctl/accounts/local_checks.hpp"
#include "orvelctl/accounts/plan.hpp"
#include "orvelctl/agents/agent_commands.hpp"
#include "orvelctl/agents/agent_stdio.hpp"
#include "orvelctl/command_words.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/engine_words.hpp"
#include "orvelctl/measure/scale.hpp"
#include "orvelctl/profile.hpp"
#include "orvelctl/service/service_commands.hpp"
#include "orvelctl/store/store_commands.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl {

namespace {

namespace fs = std::filesystem;
using orvel_core::Err;
using Words = std::span<const std::string_view>;
using Outcome = orvel_core::Result<void, std::string>;
using Handler = Outcome (*)(const fs::path& dir, Words words, std::ostream& out);

Outcome usage_error() { return Err(std::string(kUsage)); }

namespace sc = store_commands;

// The forms the entry carries out itself, each taking exactly its words ("*"
// standing for any one word). The other families (service and agent
// clients, engine-driving commands, account commands, local checks) each
// come as a recogniser before or after these in route.
std::vector<std::pair<std::vector<std::string_view>, Handler>> own_forms() {
  return {
      {{"compact"}, sc::compact},
      {{"db-repair"}, sc::db_repair},
      {{"integrity"}, sc::integrity},
      {{"markup-pass"}, sc::markup_pass},
      {{"markup-count"}, sc::markup_count},
      {{"schema"}, sc::schema},
      {{"stats"}, sc::stats},
      {{"profile-facts"}, local_checks::profile_facts},
      {{"start-failure"}, local_checks::start_failure},
      {{"first-launch-plan"}, [](const fs::path& dir, Words, std::ostream& out) { return plan::print(dir, out); }},
      {{"psl-check", "*"}, local_checks::psl_check},
      {{"parse-check", "*"}, local_checks::parse_check},
      {{"schema", "--derived"}, sc::schema},
      {{"sync", "--once"}, sc::sync_once},
      {{"markup", "*", "*"}, sc::markup},
      {{"search", "*", "--offline"}, sc::search},
      {{"op", "show", "*"}, sc::op_show},
      {{"list", "--scope", "*"}, sc::list},
      {{"undo", "*", "--offline"}, sc::undo},
      {{"stats", "--expect", "*"}, sc::stats},
      {{"act", "archive", "*", "--offline"}, sc::archive},
      {{"op", "show", "*", "--expect", "*"}, sc::op_show},
      {{"list", "--scope", "*", "--expect-contains", "*"}, sc::list},
      {{"demo", "init", "--seed", "*", "--at", "*", "--scale", "*"}, sc::demo_init},
      {{"scale-build", "--conversations", "*", "--messages", "*", "--labels", "*", "--seed", "*"},
       scale::command},
  };
}

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

Outcome route(const fs::path& dir, std::vector<std::string_view> words, std::ostream& out) {
  if (words.size() == 2 && words[0] == "credentials" && words[1] == "backend")
    return local_checks::credentials_backend(out);
  // Options among the command words.
  const auto before = words.size();
  std::erase(words, std::string_view("--this-is-the-profile"));
  engine::THIS_IS_THE_PROFILE = words.size() != before;
  for (auto w : words)
    if (is_one_of(w, {"--fixture-secret-file", "--api-base", "--fixture", "--test-ca"}))
      return Err(std::string(
          "this orvelctl has no test mode: --fixture, --api-base, --test-ca and "
          "--fixture-secret-file exist only in a development build"));
  engine::DOWNLOAD_ANYWAY = !words.empty() && words[0] == "--download-anyway";
  if (engine::DOWNLOAD_ANYWAY) words.erase(words.begin());

  if (command_words::destructive(words)) {
    if (words.empty() || words.back() != "--confirm")
      return Err(std::string("Add --confirm to confirm this destructive command. Nothing was changed."));
    words.pop_back();
  }

  const int level = command_words::credential_level(words);
  orvel_platform::secrets::set_policy(static_cast<orvel_platform::secrets::Policy>(level));
  if (level > 0 && !engine::THIS_IS_THE_PROFILE) {
    std::error_code ec;
    if (fs::exists(dir / "orvel.sqlite", ec)) {
      if (auto original = orvel_store::plan::copy_of(dir))
        return Err("this is a copy of a profile (last started from " + original->string() +
                   "): this command would use its credentials or a server. Pass "
                   "--this-is-the-profile if it is the profile itself.");
    }
  }

  if (words.size() == 2 && words[0] == "credentials" && words[1] == "file")
    return local_checks::credentials_file(dir, out);
  // An agent client's bridge ends the process with its own exit status.
  if (words.size() == 3 && words[0] == "mcp" && words[1] == "--client")
    std::exit(orvel_server::agents::stdio::run_as(dir, words[2]));
  if (service::handles(words)) return service::run(dir, words, out);
  if (agents::handles(words)) return agents::run(dir, words, out);
  if (engine::handles(words))
    return engine::run(dir, std::vector<std::string>(words.begin(), words.end()), out);
  if (!words.empty() && words[0] == "keychain-orphans")
    return keychain::orphans(Words(words).subspan(1));
  if (const auto* row = command_words::find(words, command_words::Run::By::Entry))
    return row->run.entry(dir, words, out);
  if (words.size() >= 2 && words[0] == "one-click-check")
    return local_checks::one_click_check(dir, words, out);
  if (!words.empty() && is_one_of(words[0], {"account", "capabilities", "show", "list", "sync", "probe"}))
    return imap::run(dir, words, out);
  return usage_error();
}

// The commands answered without a profile: "help" alone, with one word, or
// with a word and "--json" (the agent client), "service tailnet-host" and
// "service check-host HOST" (local checks).
bool profile_free(Words args) {
  if (args.empty()) return false;
  if (args[0] == "help")
    return args.size() <= 2 || (args.size() == 3 && args[2] == "--json");
  return args[0] == "service" && ((args.size() == 2 && args[1] == "tailnet-host") ||
                                  (args.size() == 3 && args[1] == "check-host"));
}

}  // namespace

orvel_core::Result<void, std::string> run(Words args, std::ostream& out) {
  if (!args.empty() && args[0] == "service" && profile_free(args))
    return local_checks::service_host(args, out);
  if (args.empty()) return usage_error();
  if (profile_free(args)) return agents::run(fs::path("."), args, out);
  fs::path dir;
  Words words = args;
  if (args[0] == "--profile") {
    if (args.size() < 2 || args[1].empty()) return usage_error();
    dir = fs::path(args[1]);
    words = args.subspan(2);
  } else {
    auto own = profile::own();
    if (!own) return Err(std::move(own).error());
    dir = std::move(*own);
  }
  // "serve" alone, as typed, starts the service; the process ends with its code.
  if (words.size() == 1 && words[0] == "serve") {
    const std::vector<std::string> serve_words = {"serve"};
    auto options = engine::options_for(dir, serve_words, false);
    if (!options) return Err(std::move(options).error());
    out.flush();
    std::exit(orvel_server::service::run({std::move(*options), orvel_platform::build_version("0.1.0")}));
  }
  return route(dir, std::vector<std::string_view>(words.begin(), words.end()), out);
}

namespace {

constexpr std::string_view kHeldByWriter = "profile already has a writer";
constexpr std::string_view kBusyFault = "This profile is open in another writer.";

int answer(Words args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1) {
    if (args[0] == "-h" || args[0] == "--help") {
      out << kUsage << '\n';
      return 0;
    }
    if (args[0] == "--version") {
      out << "Tovra " << orvel_platform::build_version("0.1.0") << '\n';
      return 0;
    }
  }
  for (auto a : args) {
    if (!orvel_text::valid_utf8(a)) {
      err << "orvelctl: an argument is not valid UTF-8\n";
      return 1;
    }
  }
  auto result = run(args, out);
  if (result) return 0;
  if (result.error() == kHeldByWriter || result.error() == kBusyFault) {
    if (args.size() > 1 && args[0] == "--profile") {
      if (auto pid = service::owner(std::filesystem::path(args[1]))) {
        err << "orvelctl: Tovra's service has this profile open (process " << *pid
            << "). Stop it with \"orvelctl --profile PATH service stop\" (and quit Tovra, which starts it "
               "again), then run this again. Nothing was done.\n";
        return 75;
      }
    }
    err << "orvelctl: Tovra (or another orvelctl) has this profile open. Quit Tovra (Ctrl+Q), "
           "then run this again. Nothing was done.\n";
    return 75;
  }
  err << "orvelctl: " << result.error() << '\n';
  return 1;
}

}  // namespace

int main(Words args, std::ostream& out, std::ostream& err) {
  int code = answer(args, out, err);
  // Output that did not reach its destination (a full disk, a closed pipe)
  // is a failed command, never a silent success.
  out.flush();
  if (!out) {
    err << "orvelctl: " << kOutputFailed << '\n';
    return 1;
  }
  return code;
}

}  // namespace orvelctl

namespace orvelctl::command_words {

std::vector<Row> entry_rows() {
  std::vector<Row> rows;
  for (auto& [words, handler] : own_forms()) {
    const std::size_t n = words.size();
    rows.push_back({std::move(words), Count::Exactly, n, kUnnamedLevel, false, nullptr, {},
                    {Run::By::Entry, handler, nullptr, false}});
  }
  return rows;
}

}  // namespace orvelctl::command_words
