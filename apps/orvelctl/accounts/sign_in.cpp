#include "orvelctl/accounts/sign_in.hpp"

#include <unistd.h>

#include <charconv>
#include <map>
#include <optional>
#include <ostream>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/accounts/imap.hpp"
#include "orvelctl/engine_words.hpp"
#include "orvelctl/sync/sync_commands.hpp"

namespace orvelctl::engine::google {

namespace {

namespace accounts = orvel_api::accounts;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_core::Err;

constexpr std::string_view kMicrosoftUsage = "account add microsoft --name N [--app ID [--tenant T]] [--paste]";

// HOST:PORT, split at the last colon; the host may be empty, the port is
// 0 to 65535 with at most one leading "+".
orvel_core::Result<accounts::HostPort, std::string> host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Err(std::string("HOST:PORT"));
  std::string_view port = text.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return Err(std::string("HOST:PORT"));
  return accounts::HostPort(std::string(text.substr(0, colon)), static_cast<std::uint16_t>(value));
}

bool stale(const Fault& f) { return std::holds_alternative<Fault::Stale>(f.v); }

// Cancels the sign-in `request` and waits until the engine has ended it
// (its own answer the fault Stale) and answered the cancel.
Outcome cancel_flow(Link& link, std::uint64_t request, Instant deadline) {
  auto cancel = link.submit(cmd::CancelGoogle{request});
  if (!cancel) return Err(cancel.error().message());
  bool ended = false, answered = false;
  while (!ended || !answered) {
    auto event = link.next(deadline);
    if (!event || event->is_stopped()) return Err(std::string("cancel did not finish"));
    const auto* reply = std::get_if<Event::Reply>(&event->v);
    if (reply == nullptr) continue;
    if (reply->id == request) {
      if (reply->result || !stale(reply->result.error()))
        return Err(std::string("unexpected cancelled request reply"));
      ended = true;
    } else if (reply->id == *cancel) {
      if (!reply->result) return Err(reply->result.error().message());
      answered = true;
    }
  }
  return {};
}

// The answer's name, and a rendering of its fields when it has any.
std::string answer_text(const Answer& answer) { return orvel_core::json::debug_text(answer); }

}  // namespace

orvel_core::Result<orvel_core::SecretText, std::string> redirect() {
  return imap::pasted_line(STDIN_FILENO, "Paste the full redirected URL (hidden): ");
}

Outcome microsoft(Link& link, Words words, const ReadRedirect& read, std::ostream& err) {
  bool paste = false;
  std::map<std::string, std::string, std::less<>> values;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--paste") {
      paste = true;
    } else if (w == "--name" || w == "--app" || w == "--tenant" || w == "--authority" || w == "--imap" ||
               w == "--smtp" || w == "--test-ca") {
      if (i + 1 >= words.size()) return Err(std::string("option value required"));
      values[w] = words[++i];
    } else {
      return Err(w + " isn't an option: " + std::string(kMicrosoftUsage));
    }
  }
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  const auto name = value("--name");
  if (!name) return Err(std::string("account name required"));
  accounts::MicrosoftInput input;
  input.name = *name;
  if (const auto app = value("--app")) {
    input.client = accounts::MicrosoftClient::Own{*app, value("--tenant").value_or("common")};
  } else if (value("--tenant")) {
    return Err(std::string("--tenant goes with --app"));
  }
  input.paste = paste;
  input.authority = value("--authority");
  if (const auto imap = value("--imap")) {
    ORVEL_TRY_ASSIGN(input.imap, host_port(*imap));
  }
  if (const auto smtp = value("--smtp")) {
    ORVEL_TRY_ASSIGN(input.smtp, host_port(*smtp));
  }
  input.test_ca = value("--test-ca");

  auto submitted = link.submit(cmd::Add{accounts::AccountInput(accounts::AccountInput::Microsoft{std::move(input)})});
  if (!submitted) return Err(submitted.error().message());
  const std::uint64_t request = *submitted;
  const Instant deadline = std::chrono::steady_clock::now() + kSignInLimit;
  auto& out = link.out();
  for (;;) {
    auto event = link.next(deadline);
    if (!event || event->is_stopped()) return Err(std::string("sign-in did not complete"));
    if (const auto* step = std::get_if<Event::SignIn>(&event->v); step && step->request == request) {
      out << "Open this URL in your browser:\n" << step->text << '\n';
      out.flush();
      if (!out) return Err(std::string("standard output could not be written"));
      if (!step->flag) {
        err << "Waiting for Microsoft to send the browser back.\n";
        continue;
      }
      err << "Paste the complete redirected URL here to finish signing in.\n";
      ORVEL_TRY_ASSIGN(auto pasted, read());
      if (pasted.expose().empty()) {
        ORVEL_TRY(cancel_flow(link, request, deadline));
        out << "cancelled=true saved=false\n";
        return {};
      }
      auto passed = link.submit(cmd::GoogleRedirect{request, std::move(pasted)});
      if (!passed) return Err(passed.error().message());
      continue;
    }
    const auto* reply = std::get_if<Event::Reply>(&event->v);
    if (reply == nullptr || reply->id != request) continue;
    if (!reply->result) return Err(reply->result.error().message());
    const Answer& answer = *reply->result;
    out << "account=" << escaped_name(*name)
        << " saved=" << (std::holds_alternative<Answer::Connected>(answer.v) ? "true" : "false")
        << " answer=" << answer_text(answer) << '\n';
    return {};
  }
}

Outcome microsoft_call(Call& call) {
  ClientLink link(call.client);
  return microsoft(link, call.words.subspan(3), redirect, std::cerr);
}

}  // namespace orvelctl::engine::google
