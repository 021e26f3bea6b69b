#include "orvelctl/accounts/provider_commands.hpp"

#include <chrono>
#include <ostream>
#include <variant>

#include "orvel_api/command/accounts.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
namespace provider = orvel_api::provider;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::json::debug_text;

namespace {

void setting_lines(std::string& out, std::string_view what,
                   const std::vector<provider::ServerSetting>& settings) {
  for (const auto& s : settings)
    out += "  " + std::string(what) + " " + s.host + ":" + std::to_string(s.port) + " " +
           debug_text(s.security) + " user=" + debug_text(s.username) + "\n";
}

}  // namespace

std::string discovery_lines(const provider::Discovery& d, std::uint64_t ms) {
  std::string out = "ms=" + std::to_string(ms) + " provider=" + debug_text(d.provider) +
                    " name=" + debug_text(d.provider_name) + " sign_in=" + debug_text(d.sign_in) +
                    " source=" + debug_text(d.source) + " complete=" +
                    (d.complete ? "true" : "false") + " reason=" + debug_text(d.reason) + "\n";
  setting_lines(out, "imap", d.imap);
  setting_lines(out, "smtp", d.smtp);
  return out;
}

Outcome provider_facts(Link& link, Words words) {
  if (words.size() != 2) return Err(std::string(kUsage));
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::ProviderFacts{words[1]}));
  // Another kind of answer is shown whole rather than refused.
  if (auto* facts = std::get_if<Answer::ProviderFacts>(&reply.second.v)) {
    for (const auto& [name, value] : facts->value) link.out() << name << ": " << value << '\n';
    return {};
  }
  link.out() << orvel_api::answer::debug_text(reply.second) << '\n';
  return {};
}

Outcome discover(Link& link, Words words) {
  if (words.size() != 2) return Err(std::string(kUsage));
  // The lookup runs in the engine: the time covers the whole wait.
  const auto start = std::chrono::steady_clock::now();
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::Discover{words[1]}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  auto* found = std::get_if<Answer::Discovered>(&reply.second.v);
  if (found == nullptr) return Err(std::string("bad discover reply"));
  link.out() << discovery_lines(found->value, static_cast<std::uint64_t>(ms));
  return {};
}

Outcome discover_account(Link& link, Words words) {
  if (words.size() != 2) return Err(std::string(kUsage));
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::DiscoverAccount{words[1]}));
  // Another kind of answer is dropped without a line.
  auto* found = std::get_if<Answer::DiscoveredAccount>(&reply.second.v);
  if (found == nullptr) return {};
  std::string clients;
  for (const auto& fit : found->google_clients) {
    if (!clients.empty()) clients += ',';
    clients += fit.client.name;
    if (fit.internal) clients += "(internal)";
  }
  const auto& d = found->discovery;
  link.out() << "provider=" << debug_text(d.provider) << " complete=" << (d.complete ? "true" : "false")
             << " reason=" << debug_text(d.reason) << " fitting_clients=" << clients << '\n';
  return {};
}

}  // namespace orvelctl::engine
