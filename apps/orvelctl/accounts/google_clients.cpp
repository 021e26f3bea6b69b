#include "orvelctl/accounts/google_clients.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <vector>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_text/utf8.hpp"
#include "orvelctl/engine_words.hpp"

namespace orvelctl::engine::google {

namespace {

namespace accounts = orvel_api::accounts;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::SecretText;

constexpr std::string_view kClientsUsage =
    "google-client add NAME (--json FILE | --id ID --secret-stdin) [--domain DOMAIN] | list | rename CLIENT NAME | "
    "remove CLIENT | check (CLIENT | --json FILE | --id ID --secret-stdin)";
constexpr std::string_view kAddUsage = "google-client add NAME (--json FILE | --id ID --secret-stdin) [--domain DOMAIN]";
constexpr std::string_view kCheckUsage = "google-client check (CLIENT | --json FILE | --id ID --secret-stdin)";

// The word after the first `name` that has one.
std::optional<std::string> option_value(Words words, std::string_view name) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == name) return words[i + 1];
  return std::nullopt;
}

bool has_word(Words words, std::string_view word) {
  for (const auto& w : words)
    if (w == word) return true;
  return false;
}

// The whole client file, held as a secret: it carries the client's.
orvel_core::Result<SecretText, std::string> client_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(path + ": " + std::strerror(errno));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    orvel_core::wipe_bytes(text.data(), text.size());
    return Err(path + ": read failed");
  }
  SecretText kept(text);
  orvel_core::wipe_bytes(text.data(), text.size());
  if (!orvel_text::valid_utf8(kept.expose())) return Err(path + ": stream did not contain valid UTF-8");
  return kept;
}

// The client named by the words: a client file, or an id with the secret
// from standard input; none without either.
orvel_core::Result<std::optional<accounts::GoogleClientSource>, std::string> source_of(Words words,
                                                                                      const ReadSecret& read) {
  using Found = std::optional<accounts::GoogleClientSource>;
  if (words.size() < 2) return Found{};
  if (const auto file = option_value(words, "--json")) {
    ORVEL_TRY_ASSIGN(auto text, client_file(*file));
    return Found(accounts::GoogleClientSource::Download{std::move(text)});
  }
  const auto id = option_value(words, "--id");
  if (!id) return Found{};
  if (!has_word(words, "--secret-stdin"))
    return Err(std::string("--id ID needs --secret-stdin (the secret is read from standard input)"));
  ORVEL_TRY_ASSIGN(auto secret, read());
  return Found(accounts::GoogleClientSource::Parts{*id, std::move(secret)});
}

std::string or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

std::string check_line(const accounts::GoogleClientCheck& check) {
  std::string problem = "none";
  if (check.problem) problem = orvel_core::json::debug_text(*check.problem);
  return "problem=" + problem + " project=" + or_dash(check.project) +
         " asked_google=" + (check.asked_google ? "true" : "false");
}

Outcome list(Link& link) {
  ORVEL_TRY_ASSIGN(auto asked, link.ask_id(cmd::ListGoogleClients{}));
  const auto* found = std::get_if<Answer::GoogleClients>(&asked.second.v);
  if (found == nullptr) return {};
  auto& out = link.out();
  out << "clients=" << found->value.size() << '\n';
  for (const auto& c : found->value) {
    std::string joined;
    for (const auto& a : c.accounts) {
      if (!joined.empty()) joined += ',';
      joined += a;
    }
    out << "  client=" << c.id << " name=" << c.name << " id=" << c.client_hint << " project=" << c.project
        << " internal=" << (c.internal ? "true" : "false") << " domain=" << or_dash(c.domain) << " accounts=" << joined
        << " client_id=" << or_dash(c.client_id) << '\n';
  }
  return {};
}

Outcome add(Link& link, const std::string& name, Words rest, const ReadSecret& read) {
  ORVEL_TRY_ASSIGN(auto source, source_of(rest, read));
  if (!source) return Err(std::string(kAddUsage));
  ORVEL_TRY_ASSIGN(auto asked, link.ask_id(cmd::AddGoogleClient{name, std::move(*source), option_value(rest, "--domain"),
                                                                option_value(rest, "--api-base")}));
  const Answer& answer = asked.second;
  if (const auto* added = std::get_if<Answer::GoogleClientAdded>(&answer.v)) {
    const auto& c = added->value;
    link.out() << "added client=" << c.id << " name=" << c.name << " id=" << c.client_hint << " project=" << c.project
               << " domain=" << or_dash(c.domain) << '\n';
    return {};
  }
  if (const auto* checked = std::get_if<Answer::GoogleClientChecked>(&answer.v))
    return Err("not added: " + check_line(checked->value));
  if (const auto* exists = std::get_if<Answer::GoogleClientExists>(&answer.v))
    return Err("not added: the same client is already here as \"" + exists->name + "\"");
  return Err("unexpected answer " + orvel_core::json::debug_text(answer));
}

Outcome remove(Link& link, const std::string& client) {
  ORVEL_TRY_ASSIGN(auto asked, link.ask_id(cmd::RemoveGoogleClient{client}));
  if (const auto* used = std::get_if<Answer::GoogleClientInUse>(&asked.second.v)) {
    std::string joined;
    for (const auto& a : used->accounts) {
      if (!joined.empty()) joined += ", ";
      joined += a;
    }
    return Err("not removed: signed in with it: " + joined + " (move them with account move-client, or remove them)");
  }
  link.out() << "state=removed\n";
  return {};
}

Outcome check(Link& link, Words rest, const ReadSecret& read) {
  ORVEL_TRY_ASSIGN(auto source, source_of(rest, read));
  accounts::ClientToCheck client;
  if (source) {
    client = accounts::ClientToCheck::New{std::move(*source)};
  } else {
    if (rest.empty() || (rest[0].size() > 1 && rest[0].starts_with("--"))) return Err(std::string(kCheckUsage));
    client = accounts::ClientToCheck::Added{rest[0]};
  }
  ORVEL_TRY_ASSIGN(auto asked, link.ask_id(cmd::CheckGoogleClient{std::move(client), option_value(rest, "--api-base")}));
  if (const auto* checked = std::get_if<Answer::GoogleClientChecked>(&asked.second.v))
    link.out() << check_line(checked->value) << '\n';
  return {};
}

}  // namespace

orvel_core::Result<SecretText, std::string> secret_from(int fd) {
  std::vector<char> buf(4096);
  std::size_t n = 0;
  auto wipe = [&] { orvel_core::wipe_bytes(buf.data(), buf.size()); };
  for (;;) {
    if (n == buf.size()) {
      std::vector<char> bigger(buf.size() * 2);
      std::memcpy(bigger.data(), buf.data(), n);
      wipe();
      buf.swap(bigger);
    }
    const ssize_t got = ::read(fd, buf.data() + n, buf.size() - n);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      wipe();
      return Err(std::string(std::strerror(code)));
    }
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  std::string_view text(buf.data(), n);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  SecretText secret(text);
  wipe();
  return secret;
}

Outcome clients(Link& link, Words words, const ReadSecret& read) {
  const auto usage = [] { return Outcome(Err(std::string(kClientsUsage))); };
  if (words.empty()) return usage();
  const std::string& word = words[0];
  if (word == "list" && words.size() == 1) return list(link);
  if (word == "rename" && words.size() == 3) {
    ORVEL_TRY(link.ask_id(cmd::RenameGoogleClient{words[1], words[2]}));
    link.out() << "state=renamed\n";
    return {};
  }
  if (word == "remove" && words.size() == 2) return remove(link, words[1]);
  if (word == "add" && words.size() >= 2) return add(link, words[1], words.subspan(2), read);
  if (word == "check") return check(link, words.subspan(1), read);
  return usage();
}

Outcome clients_call(Call& call) {
  ClientLink link(call.client);
  return clients(link, call.words.subspan(1), [] { return secret_from(STDIN_FILENO); });
}

}  // namespace orvelctl::engine::google
