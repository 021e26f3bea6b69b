#include "orvelctl/accounts/account_commands.hpp"

#include <algorithm>
#include <iostream>
#include <ostream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orvel_api/command/accounts.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_platform/secrets.hpp"
#include "orvel_store/inventory.hpp"
#include "orvelctl/accounts/imap.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
namespace accounts = orvel_api::accounts;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_core::Err;

namespace {

Outcome usage_text() {
  return Err(std::string(kUsage));
}

// A text in its debug form without the surrounding quotes.
std::string escaped(std::string_view text) {
  std::string quoted = orvel_core::json::debug_text(std::string(text));
  return quoted.substr(1, quoted.size() - 2);
}

// The first account, in directory order, whose id or name is `word`.
orvel_core::Result<const accounts::Account*, std::string> looked_up(
    const accounts::DirectoryPage& page, std::string_view word) {
  const auto* account = find_account(page, word);
  if (account == nullptr) return Err(std::string("unknown account"));
  return account;
}

// Sends `command` and prints `line` once any answer has come.
Outcome send_then_print(Link& link, cmd::Command command, std::string_view line) {
  ORVEL_TRY(link.ask_id(std::move(command)));
  link.out() << line << '\n';
  return {};
}

std::string adoption_line(const accounts::Account& a) {
  std::string state = a.google_client ? "done" : "none";
  std::string reason = "-";
  std::uint32_t tries = 0;
  if (const auto& adoption = a.client_adoption) {
    state = adoption->trying ? "trying" : "held";
    if (adoption->reason) reason = *adoption->reason;
    tries = adoption->tries;
  }
  return "account=" + a.info.name + " client=" + orvel_core::json::debug_text(a.google_client) +
         " adoption=" + state + " reason=" + reason + " tries=" + std::to_string(tries);
}

// A request that failed: the message, and the engine's fault when the reply
// carried one (not for a refusal at submission or a time-out).
struct Failed {
  std::string message;
  std::optional<Fault> fault;
};

// As Link::ask_id, keeping the fault of a failed reply.
orvel_core::Result<Answer, Failed> ask_keeping_fault(Link& link, cmd::Command command) {
  const auto limit = request_limit(command);
  auto id = link.submit(std::move(command));
  if (!id) return Err(Failed{id.error().message(), std::nullopt});
  // Fixed at submission: other events never extend it.
  const Instant deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto event = link.next(deadline);
    if (!event) return Err(Failed{"engine request timed out", std::nullopt});
    if (auto* reply = std::get_if<Event::Reply>(&event->v); reply && reply->id == *id) {
      if (!reply->result) {
        auto fault = std::move(reply->result).error();
        return Err(Failed{fault.message(), std::move(fault)});
      }
      return std::move(*reply->result);
    }
    if (event->is_stopped()) return Err(Failed{Fault(Fault::Closed{}).message(), std::nullopt});
  }
}

// ---- the IMAP options ----

constexpr std::string_view kImapFlags[] = {"--read-only", "--smtp-starttls"};
constexpr std::string_view kImapValues[] = {"--name", "--host",    "--port",          "--tls",
                                            "--user", "--address", "--identity-name", "--smtp"};

struct ImapOptions {
  std::vector<std::string_view> flags;
  std::vector<std::pair<std::string_view, std::string_view>> values;

  bool flag(std::string_view name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
  }
  std::optional<std::string_view> value(std::string_view name) const {
    for (const auto& [n, v] : values)
      if (n == name) return v;
    return std::nullopt;
  }
};

template <std::size_t N>
bool among(const std::string_view (&set)[N], std::string_view w) {
  return std::find(std::begin(set), std::end(set), w) != std::end(set);
}

orvel_core::Result<ImapOptions, std::string> parse_imap_options(Words words) {
  ImapOptions o;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (among(kImapFlags, w)) {
      if (o.flag(w)) return Err(std::string("duplicate flag"));
      o.flags.push_back(w);
      continue;
    }
    if (!among(kImapValues, w)) return Err(std::string("unknown IMAP option"));
    // A name may begin with "--"; no other value may.
    const bool any_word = w == "--name" || w == "--identity-name";
    if (i + 1 >= words.size()) return Err(std::string("missing option"));
    const std::string_view v = words[i + 1];
    if (v.empty() || (!any_word && v.starts_with("--"))) return Err(std::string("missing option"));
    if (o.value(w)) return Err(std::string("duplicate option"));
    o.values.emplace_back(w, v);
    ++i;
  }
  return o;
}

// An unsigned 16-bit decimal, with the integer parser's messages.
orvel_core::Result<std::uint16_t, std::string> parse_u16(std::string_view text) {
  ORVEL_TRY_ASSIGN(auto n, words::parse_u32(text));
  if (n > 0xFFFF) return Err(std::string("number too large to fit in target type"));
  return static_cast<std::uint16_t>(n);
}

// HOST:PORT split at the last colon; nothing when it does not read.
std::optional<accounts::SmtpServer> smtp_of(std::string_view value, bool starttls) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_u16(value.substr(colon + 1));
  if (!port) return std::nullopt;
  accounts::SmtpServer s;
  s.host = std::string(value.substr(0, colon));
  s.port = *port;
  s.tls = starttls ? orvel_api::provider::Tls::Starttls : orvel_api::provider::Tls::Implicit;
  s.chosen = false;
  return s;
}

ReadPassword program_password() {
  return [] { return orvelctl::imap::password(); };
}

}  // namespace

Outcome account_rename(Link& link, Words words) {
  if (words.size() != 4) return usage_text();
  return send_then_print(link, cmd::RenameAccount{words[2], words[3]}, "state=renamed");
}

Outcome account_read_only(Link& link, Words words) {
  if (words.size() != 3) return usage_text();
  return send_then_print(link, cmd::DisableGoogleWrites{words[2]}, "state=read-only");
}

Outcome account_remove(Link& link, Words words) {
  if (words.size() != 3) return usage_text();
  return send_then_print(link, cmd::Remove{words[2]}, "removed " + escaped(words[2]));
}

Outcome account_password(Link& link, Words words, const ReadPassword& read) {
  if (words.size() != 3) return usage_text();
  // Read before anything is sent: a bad input changes nothing.
  ORVEL_TRY_ASSIGN(auto secret, read());
  return send_then_print(link, cmd::SetImapPassword{words[2], std::move(secret)},
                         "verified=true password_replaced=true");
}

Outcome account_identity(Link& link, Words words) {
  if (words.size() == 7 && words[3] == "--address" && words[5] == "--identity-name")
    return send_then_print(
        link, cmd::SetImapIdentity{words[2], accounts::MailIdentity{words[6], words[4]}},
        "identity_saved=true");
  if (words.size() != 3) return usage_text();
  ORVEL_TRY_ASSIGN(auto page, link.directory());
  ORVEL_TRY_ASSIGN(const auto* a, looked_up(page, words[2]));
  using orvel_core::json::debug_text;
  link.out() << "display=" << debug_text(a->info.name) << " identity=" << debug_text(a->info.owner)
             << " address=" << debug_text(a->info.address)
             << " last_synced_ms=" << debug_text(a->last_synced_ms) << '\n';
  return {};
}

Outcome account_adopt(Link& link, Words words, AdoptPace pace) {
  if (words.size() != 2) return usage_text();
  ORVEL_TRY(link.ask_id(cmd::AdoptClients{}));
  const Instant deadline = std::chrono::steady_clock::now() + pace.limit;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto page, link.directory());
    std::vector<const accounts::Account*> google;
    for (const auto& a : page.accounts)
      if (a.info.kind == "google") google.push_back(&a);
    const bool trying = std::any_of(google.begin(), google.end(), [](const auto* a) {
      return a->client_adoption && a->client_adoption->trying;
    });
    // Past the deadline the states are printed as they stand.
    if (trying && std::chrono::steady_clock::now() <= deadline) {
      std::this_thread::sleep_for(pace.step);
      continue;
    }
    for (const auto* a : google) link.out() << adoption_line(*a) << '\n';
    return {};
  }
}

Outcome account_adopt_now(Link& link, Words words) {
  if (words.size() != 3) return usage_text();
  ORVEL_TRY_ASSIGN(auto page, link.directory());
  ORVEL_TRY_ASSIGN(const auto* a, looked_up(page, words[2]));
  // A held adoption is an outcome to show, not a failure of the command.
  auto adopted = link.ask_id(cmd::AdoptClientNow{a->info.id});
  if (adopted) link.out() << "adoption=done\n";
  else link.out() << "adoption=held why=" << adopted.error() << '\n';
  return {};
}

Outcome account_old_grant(Link& link, Words words) {
  if (words.size() != 4 || (words[3] != "keep" && words[3] != "revoke")) return usage_text();
  ORVEL_TRY_ASSIGN(auto page, link.directory());
  ORVEL_TRY_ASSIGN(const auto* a, looked_up(page, words[2]));
  if (words[3] == "revoke")
    return send_then_print(link, cmd::RevokeOldGrant{a->info.id}, "old_grant=revoked");
  return send_then_print(link, cmd::KeepOldGrant{a->info.id},
                         "old_grant=kept-at-google-forgotten-here");
}

orvel_core::Result<ImapSetup, std::string> imap_setup(Words options, const ReadPassword& read) {
  ORVEL_TRY_ASSIGN(auto o, parse_imap_options(options));
  if (!o.flag("--read-only")) return Err(std::string("IMAP must be read-only"));
  const std::string missing = "missing IMAP option";
  const auto name = o.value("--name");
  const auto host = o.value("--host");
  const auto user = o.value("--user");
  const auto port = o.value("--port");
  if (!name || !host || !user || !port) return Err(missing);
  ImapSetup s;
  auto& c = s.connection;
  ORVEL_TRY_ASSIGN(c.port, parse_u16(*port));
  const auto tls = o.value("--tls");
  if (!tls) return Err(missing);
  if (*tls == "implicit") c.tls = orvel_api::provider::Tls::Implicit;
  else if (*tls == "starttls") c.tls = orvel_api::provider::Tls::Starttls;
  else return Err(std::string("invalid TLS mode"));
  c.name = std::string(*name);
  c.host = std::string(*host);
  c.user = std::string(*user);
  c.test_ca = std::nullopt;
  c.fixture_secret_file = false;
  c.receive_only = false;
  if (const auto smtp = o.value("--smtp")) c.smtp = smtp_of(*smtp, o.flag("--smtp-starttls"));
  ORVEL_TRY_ASSIGN(c.password, read());
  const auto address = o.value("--address");
  const auto display = o.value("--identity-name");
  if (address || display) {
    if (!address) return Err(missing);
    s.identity = accounts::MailIdentity{std::string(display ? *display : *name), std::string(*address)};
  }
  return s;
}

Outcome account_imap(Link& link, Words words, const std::filesystem::path& profile,
                     const ReadPassword& read, std::ostream& err) {
  if (words.size() < 3 || words[2] != "imap") return usage_text();
  const std::string_view form = words[1];
  if (form != "add" && form != "test" && form != "test-add" && form != "test-discard")
    return usage_text();
  ORVEL_TRY_ASSIGN(auto setup, imap_setup(words.subspan(3), read));
  const std::string name = setup.connection.name;

  if (form == "add" || form == "test") {
    accounts::AccountInput input;
    if (setup.identity)
      input = accounts::AccountInput::ImapWithIdentity{std::move(setup.connection),
                                                       std::move(*setup.identity)};
    else input = accounts::AccountInput::Imap{std::move(setup.connection)};
    cmd::Command command = form == "add" ? cmd::Command(cmd::Add{std::move(input)})
                                         : cmd::Command(cmd::Test{std::move(input)});
    auto answered = ask_keeping_fault(link, std::move(command));
    if (!answered) {
      auto failed = std::move(answered).error();
      if (failed.fault) err << "error=" << orvel_core::json::debug_text(*failed.fault) << '\n';
      return Err(std::move(failed.message));
    }
    if (form == "test") {
      link.out() << "connection=ok saved=false\n";
      return {};
    }
    // The account is added by now; a failed read of the mark is still the error.
    auto fixture = orvel_store::plan::is_test_profile(profile);
    if (!fixture) return Err(fixture.error().message());
    std::string_view place = "fixture-file";
    if (!*fixture) {
      // Where the engine just put the password: the owner-only files only
      // when the profile has them and no Secret Service answers.
      auto kept = orvel_platform::secrets::account_place(profile);
      if (!kept) return Err(std::move(kept).error().message);
      place = *kept == orvel_platform::secrets::Place::Files ? "file" : "keychain";
    }
    link.out() << "added " << escaped(name) << " read_only=true secret=" << place << '\n';
    return {};
  }

  ORVEL_TRY_ASSIGN(auto prepared, link.ask_id(cmd::PrepareImap{std::move(setup.connection),
                                                               std::move(setup.identity)}));
  auto* tested = std::get_if<Answer::Prepared>(&prepared.second.v);
  if (tested == nullptr) return Err(std::string("invalid test reply"));
  const bool keep = form == "test-add";
  if (keep) ORVEL_TRY(link.ask_id(cmd::AddPrepared{tested->value}));
  else ORVEL_TRY(link.ask_id(cmd::DiscardPrepared{tested->value}));
  link.out() << "connection=ok password_inputs=1 saved=" << (keep ? "true" : "false") << '\n';
  return {};
}

Outcome account_password_call(Call& call) {
  ClientLink link(call.client);
  return account_password(link, call.words, program_password());
}

Outcome account_adopt_call(Call& call) {
  ClientLink link(call.client);
  return account_adopt(link, call.words, AdoptPace{});
}

Outcome account_imap_call(Call& call) {
  ClientLink link(call.client);
  return account_imap(link, call.words, call.profile, program_password(), std::cerr);
}

}  // namespace orvelctl::engine
