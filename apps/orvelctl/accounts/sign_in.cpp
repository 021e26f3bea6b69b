#include "orvelctl/accounts/sign_in.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <vector>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/providers.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/accounts/imap.hpp"
#include "orvelctl/engine_client.hpp"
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

// The answer's name, and a rendering of its fields when it has any.
std::string answer_text(const Answer& answer) { return orvel_core::json::debug_text(answer); }

// How following a sign-in's events ended: the request's own reply, or
// (none) the sign-in was cancelled as the flow or the person asked.
using Ended = std::optional<orvel_core::Result<Answer, Fault>>;

// Follows the events of the sign-in `request` until its reply: shows the
// authorization address, passes a pasted redirect on, and cancels where the
// flow says so or the person pasted nothing ("cancelled=true saved=false").
orvel_core::Result<Ended, std::string> follow(Link& link, std::uint64_t request, Instant deadline, SignInFlow flow,
                                              std::string_view waiting, const ReadRedirect& read,
                                              std::ostream& err) {
  auto& out = link.out();
  for (;;) {
    auto event = link.next(deadline);
    if (!event || event->is_stopped()) return Err(std::string("sign-in did not complete"));
    if (const auto* step = std::get_if<Event::SignIn>(&event->v); step && step->request == request) {
      if (flow == SignInFlow::CancelAtUrl) {
        ORVEL_TRY(cancel_flow(link, request, deadline));
        return Ended{};
      }
      out << "Open this URL in your browser:\n" << step->text << '\n';
      out.flush();
      if (!out) return Err(std::string("standard output could not be written"));
      if (!step->flag) {
        err << waiting << '\n';
        continue;
      }
      err << "Paste the complete redirected URL here to finish signing in.\n";
      ORVEL_TRY_ASSIGN(auto pasted, read());
      if (pasted.expose().empty()) {
        ORVEL_TRY(cancel_flow(link, request, deadline));
        out << "cancelled=true saved=false\n";
        return Ended{};
      }
      auto passed = link.submit(cmd::GoogleRedirect{request, std::move(pasted)});
      if (!passed) return Err(passed.error().message());
      continue;
    }
    auto* reply = std::get_if<Event::Reply>(&event->v);
    if (reply == nullptr || reply->id != request) continue;
    return Ended(std::move(reply->result));
  }
}

// ---- Google options ----

constexpr std::string_view kGoogleValues[] = {"--name", "--access", "--client", "--oauth-config", "--api-base"};
constexpr std::string_view kGoogleFlags[] = {"--move", "--paste", "--fixture", "--keep-other"};

bool one_of(std::span<const std::string_view> names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// The options of one Google sign-in, each given at most once.
struct GoogleOptions {
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;

  std::optional<std::string> value(std::string_view name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool flag(std::string_view name) const { return flags.contains(name); }
};

orvel_core::Result<GoogleOptions, std::string> google_options(Words words) {
  if (words.empty()) return Err(std::string("--access read-only|modify"));
  GoogleOptions o;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (one_of(kGoogleValues, w)) {
      const bool has_next = i + 1 < words.size() && !words[i + 1].empty();
      const bool option_like = has_next && words[i + 1].size() > 1 && words[i + 1].starts_with("--");
      if (!has_next || (option_like && w != "--name")) return Err(std::string("missing Google option"));
      if (o.values.contains(w)) return Err(std::string("duplicate Google option"));
      o.values.emplace(w, words[++i]);
    } else if (one_of(kGoogleFlags, w) && !o.flags.contains(w)) {
      o.flags.insert(w);
    } else {
      return Err(std::string("unknown Google option"));
    }
  }
  return o;
}

// ---- the app-password explanation (settings) ----

constexpr std::string_view kAppPasswordPage = "https://myaccount.google.com/apppasswords";
constexpr std::string_view kGmailImapHost = "imap.gmail.com";
constexpr std::string_view kGmailSmtpHost = "smtp.gmail.com";

std::string app_password_text() {
  std::string t =
      "Google sign-in is off for new accounts. Add Gmail or Google Workspace with an app password instead: make "
      "one at ";
  t += kAppPasswordPage;
  t += " (it needs 2-Step Verification; at work or school the admin may have turned app passwords off), then";
  t += "\n  orvelctl account add imap --name NAME --host ";
  t += kGmailImapHost;
  t += " --port 993 --tls implicit --user ADDRESS --address ADDRESS --smtp ";
  t += kGmailSmtpHost;
  t += ":465 --read-only\nwith the app password on standard input. TOVRA_GOOGLE_SIGN_IN=1 offers Google sign-in "
       "again.";
  return t;
}

// The words of a sign-in for the account `name`: "--name" NAME, `between`,
// then the rest.
std::vector<std::string> named_words(std::string_view name, std::initializer_list<std::string_view> between,
                                     Words rest) {
  std::vector<std::string> w{"--name", std::string(name)};
  for (auto b : between) w.emplace_back(b);
  w.insert(w.end(), rest.begin(), rest.end());
  return w;
}

}  // namespace

// The sign-in's own reply must be the fault Stale and the cancel answered,
// in either order.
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

orvel_core::Result<orvel_core::SecretText, std::string> redirect() {
  return imap::pasted_line(STDIN_FILENO, "Paste the full redirected URL (hidden): ");
}

Outcome app_password_instead(Link& link, Words words) {
  if (orvel_api::provider::google_sign_in_offered()) return {};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--move") return {};
    if (words[i] == "--access" && i + 1 < words.size() && words[i + 1] == "modify") return {};
  }
  const auto name = opt(words, "--name");
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  if (name) {
    for (const auto& a : directory.accounts)
      if (a.info.kind == "google" && (a.info.name == *name || a.info.id == *name)) return {};
  }
  return Err(app_password_text());
}

Outcome auth(Link& link, bool add, Words words, SignInFlow flow, const ReadRedirect& read, std::ostream& err) {
  ORVEL_TRY_ASSIGN(auto o, google_options(words));
  const bool modify = o.value("--access") == std::optional<std::string>("modify");
  const auto client = o.value("--client");
  if (!client && !modify && o.value("--access") != std::optional<std::string>("read-only"))
    return Err(std::string("--access read-only|modify"));
  const auto name = o.value("--name");
  if (!name) return Err(std::string("account name required"));
  const bool paste = o.flag("--paste");

  cmd::Command command;
  if (client && o.flag("--move")) {
    command = cmd::MoveGoogleAccount{*name, *client, paste};
  } else if (client) {
    accounts::AccountInput input(accounts::AccountInput::GoogleClient{
        accounts::GoogleClientInput{*name, *client, o.value("--api-base"), paste}});
    if (add)
      command = cmd::Add{std::move(input)};
    else
      command = cmd::Test{std::move(input)};
  } else if (modify) {
    if (!add) return Err(std::string("upgrade requires an existing account"));
    command = cmd::AuthorizeGoogleModify{*name, paste};
  } else {
    const auto config = o.value("--oauth-config");
    if (!config) return Err(std::string("OAuth config path required"));
    accounts::AccountInput input(
        accounts::AccountInput::Google{accounts::GoogleInput{*name, *config, o.value("--api-base"), paste}});
    if (add)
      command = cmd::Add{std::move(input)};
    else
      command = cmd::Test{std::move(input)};
  }

  // Taken before the command goes, so that no progress of its is missed.
  const auto progress = link.watch_sign_in();
  auto submitted = link.submit(std::move(command));
  if (!submitted) return Err(submitted.error().message());
  const std::uint64_t request = *submitted;
  const Instant deadline = std::chrono::steady_clock::now() + kSignInLimit;
  if (flow == SignInFlow::CancelAtOnce) return cancel_flow(link, request, deadline);

  ORVEL_TRY_ASSIGN(auto ended, follow(link, request, deadline, flow, "Waiting for the registered loopback callback.",
                                      read, err));
  if (!ended) return {};
  while (const auto p = progress->waiting())
    if (p->request == request) err << "Finishing sign-in.\n";
  if (!*ended) return Err(ended->error().message());
  Answer answer = std::move(**ended);
  auto& out = link.out();
  if (const auto* other = std::get_if<Answer::SignedInAs>(&answer.v)) {
    const bool keep = o.flag("--keep-other");
    out << "signed_in_as=" << other->address << " asked=" << other->asked << " kept=" << (keep ? "true" : "false")
        << '\n';
    if (!keep) {
      const std::string address = other->address, asked = other->asked;
      ORVEL_TRY(link.ask_id(cmd::CancelGoogle{other->request}));
      return Err("signed in as " + address + ", not " + asked + ": nothing saved (--keep-other keeps it)");
    }
    ORVEL_TRY_ASSIGN(auto kept, link.ask_id(cmd::KeepSignIn{other->request}));
    answer = std::move(kept.second);
  }
  const bool read_only = (!modify && !add) || std::holds_alternative<Answer::ConnectedReadOnly>(answer.v);
  out << "account=" << escaped_name(*name) << " read_only=" << (read_only ? "true" : "false")
      << " saved=" << (add ? "true" : "false") << '\n';
  return {};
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
  ORVEL_TRY_ASSIGN(auto ended, follow(link, request, deadline, SignInFlow::Interactive,
                                      "Waiting for Microsoft to send the browser back.", read, err));
  if (!ended) return {};
  if (!*ended) return Err(ended->error().message());
  const Answer& answer = **ended;
  link.out() << "account=" << escaped_name(*name)
             << " saved=" << (std::holds_alternative<Answer::Connected>(answer.v) ? "true" : "false")
             << " answer=" << answer_text(answer) << '\n';
  return {};
}

Outcome microsoft_call(Call& call) {
  ClientLink link(call.client);
  return microsoft(link, call.words.subspan(3), redirect, std::cerr);
}

namespace {

// `app_password_instead` first, then the interactive sign-in.
Outcome guarded(Call& call, bool add) {
  ClientLink link(call.client);
  const Words options = call.words.subspan(3);
  ORVEL_TRY(app_password_instead(link, options));
  return auth(link, add, options, SignInFlow::Interactive, redirect, std::cerr);
}

}  // namespace

Outcome add_google_call(Call& call) { return guarded(call, true); }
Outcome test_google_call(Call& call) { return guarded(call, false); }

Outcome authorize_call(Call& call) {
  ClientLink link(call.client);
  const auto words = named_words(call.words[2], {}, call.words.subspan(3));
  return auth(link, true, words, SignInFlow::Interactive, redirect, std::cerr);
}

Outcome move_client_call(Call& call) {
  ClientLink link(call.client);
  const auto words = named_words(call.words[2], {"--move"}, call.words.subspan(3));
  return auth(link, true, words, SignInFlow::Interactive, redirect, std::cerr);
}

Outcome cancel_check_call(Call& call) {
  ClientLink link(call.client);
  const Words options = call.words.subspan(3);
  ORVEL_TRY(auth(link, false, options, SignInFlow::CancelAtOnce, redirect, std::cerr));
  ORVEL_TRY(auth(link, false, options, SignInFlow::CancelAtUrl, redirect, std::cerr));
  link.out() << "cancelled=2 same_name_reusable=true saved=false\n";
  return {};
}

}  // namespace orvelctl::engine::google
