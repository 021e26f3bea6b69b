#include "orvel_server/agents/imap_request.hpp"

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::account_controls {

namespace json = orvel_core::json;
namespace provider = orvel_api::provider;
namespace accounts = orvel_api::accounts;

namespace {

std::string_view tls_name(provider::Tls tls) { return tls == provider::Tls::Implicit ? "Implicit" : "Starttls"; }

provider::Tls tls_of(provider::Security security) {
  return security == provider::Security::Implicit ? provider::Tls::Implicit : provider::Tls::Starttls;
}

std::string_view source_name(provider::DiscoverySource source) {
  switch (source) {
    case provider::DiscoverySource::KnownProvider: return "KnownProvider";
    case provider::DiscoverySource::Autoconfig: return "Autoconfig";
    case provider::DiscoverySource::Mx: return "Mx";
    case provider::DiscoverySource::Srv: return "Srv";
    case provider::DiscoverySource::Guess: break;
  }
  return "Guess";
}

json::Value server_summary(std::string_view host, std::uint16_t port, provider::Tls tls) {
  return json::Value(json::Object{{"host", json::Value(host)},
                                  {"port", json::Value(static_cast<std::uint64_t>(port))},
                                  {"tls", json::Value(tls_name(tls))}});
}

}  // namespace

bool mail_address(std::string_view text) {
  std::size_t at = std::string_view::npos;
  bool domain_dot = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = orvel_text::decode(text, i);
    if (orvel_text::is_white_space(d.c)) return false;
    if (at == std::string_view::npos) {
      if (d.c == '@') {
        if (i == 0) return false;
        at = i;
      }
    } else if (d.c == '.') {
      domain_dot = true;
    } else if (d.c != '-' && !orvel_core::unicode::is_alphanumeric(d.c)) {
      return false;
    }
    i += d.len;
  }
  return at != std::string_view::npos && domain_dot;
}

std::optional<ImapRequest> ImapRequest::read(const json::Value& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto read = json::from_value<ImapRequest>(arguments);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<std::string_view> ImapRequest::address() const {
  if (mail_address(user)) return std::string_view(user);
  if (identity && mail_address(identity->address)) return std::string_view(identity->address);
  return std::nullopt;
}

bool ImapRequest::complete() const { return host && port && tls && (smtp || receive_only); }

orvel_core::Result<ImapRequest::Resolved, std::string> ImapRequest::resolve(
    ImapRequest request, std::optional<provider::Discovery> discovery) {
  const provider::ServerSetting* found = nullptr;
  if (discovery && discovery->source != provider::DiscoverySource::Guess && !discovery->imap.empty())
    found = &discovery->imap.front();
  const bool missing = !request.host || !request.port || !request.tls;
  if (missing && found == nullptr)
    return orvel_core::Err(std::string("Couldn't discover IMAP settings. Supply host, port and tls."));
  std::string host = request.host ? std::move(*request.host) : found->host;
  const std::uint16_t port = request.port ? *request.port : found->port;
  const provider::Tls tls = request.tls ? *request.tls : tls_of(found->security);

  std::optional<provider::DiscoverySource> reported;
  if (discovery && missing) reported = discovery->source;
  std::optional<provider::DiscoverySource> outgoing_source;
  if (discovery) {
    outgoing_source = discovery->smtp_source ? *discovery->smtp_source : discovery->source;
    if (*outgoing_source == provider::DiscoverySource::Guess) outgoing_source.reset();
  }

  std::optional<accounts::SmtpServer> smtp;
  if (!request.receive_only) {
    if (request.smtp) {
      smtp = *request.smtp;
    } else if (discovery && outgoing_source && !discovery->smtp.empty()) {
      const auto& first = discovery->smtp.front();
      smtp = accounts::SmtpServer{first.host, first.port, tls_of(first.security), true};
      if (!reported) reported = outgoing_source;
    }
  }
  if (smtp) smtp->chosen = true;

  json::Value summary(json::Object{
      {"answer", json::Value("Connected")},
      {"imap", server_summary(host, port, tls)},
      {"smtp", smtp ? server_summary(smtp->host, smtp->port, smtp->tls) : json::Value()},
      {"discovery_source", reported ? json::Value(source_name(*reported)) : json::Value()},
  });

  accounts::ImapInput input;
  input.name = std::move(request.name);
  input.host = std::move(host);
  input.user = std::move(request.user);
  input.port = port;
  input.tls = tls;
  input.password = std::move(request.password);
  input.test_ca = std::nullopt;
  input.fixture_secret_file = false;
  input.smtp = std::move(smtp);
  input.receive_only = request.receive_only;
  Resolved out;
  if (request.identity)
    out.input = accounts::AccountInput(
        accounts::AccountInput::ImapWithIdentity{std::move(input), std::move(*request.identity)});
  else
    out.input = accounts::AccountInput(accounts::AccountInput::Imap{std::move(input)});
  out.summary = std::move(summary);
  return out;
}

boost::asio::awaitable<json::Value> add_imap_account(std::shared_ptr<const http::Served> served,
                                                     json::Value arguments) {
  using orvel_api::answer::Answer;
  auto request = ImapRequest::read(arguments);
  if (!request) co_return tools::refusal("Invalid IMAP settings.");
  std::optional<provider::Discovery> discovery;
  const auto address = request->address();
  if (!request->complete() && address) {
    orvel_api::command::Command discover(orvel_api::command::Discover{std::string(*address)});
    auto asked = co_await ask(*served->hub, std::move(discover));
    if (!asked) co_return tools::refusal(tools::fault_words(asked.error()));
    auto* discovered = std::get_if<Answer::Discovered>(&asked->v);
    if (discovered == nullptr) co_return tools::refusal("Tovra couldn't read the discovered settings.");
    discovery = std::move(discovered->value);
  }
  auto resolved = ImapRequest::resolve(std::move(*request), std::move(discovery));
  if (!resolved) co_return tools::refusal(resolved.error());
  json::Value summary = std::move(resolved->summary);
  orvel_api::command::Command add(orvel_api::command::Add{std::move(resolved->input)});
  auto added = co_await ask(*served->hub, std::move(add));
  if (!added) co_return tools::refusal(tools::fault_words(added.error()));
  if (!std::holds_alternative<Answer::Connected>(added->v))
    co_return tools::refusal("Tovra couldn't confirm the account was added.");
  co_return tools::ok(summary);
}

}  // namespace orvel_server::agents::account_controls
