// The start-up upkeep of the person's own Google clients (moving accounts
// that a client file configures onto stored clients, and filling in the
// client identifiers of older rows), a sign-in through a stored client, the
// client problem a fault names, and what a sign-in teaches about a client.
//
// Also the engine's requests to Google's OAuth endpoints for these clients:
// the check of a client at the token endpoint, one access token through a
// stored client to prove an adopted grant, and the revocation of an old
// grant. Each runs as a background task on an HTTP client of its own that
// gives up after 15 seconds and follows no redirects; Google is trusted
// through the platform's trust store (which SSL_CERT_FILE may name), a test
// origin on loopback likewise. No secret reaches an error or a log line.

#include <chrono>
#include <memory>
#include <set>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/time.hpp"
#include "orvel_core/wipe.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/adoption.hpp"
#include "orvel_engine/worker/accounts/client_check.hpp"
#include "orvel_engine/worker/accounts/client_fits.hpp"
#include "orvel_engine/worker/accounts/google_signin.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_text/space.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/call.hpp"
#include "source_gmail/http/classify.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/oauth.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace google {

std::optional<std::string_view> client_trouble(const Fault& fault) {
  const auto* provider = std::get_if<Fault::Provider>(&fault.v);
  if (!provider) return std::nullopt;
  for (auto problem : orvel_source::reasons::kClientProblems)
    if (provider->value.reason == problem) return problem.view();
  return std::nullopt;
}

}  // namespace google

namespace {

constexpr std::string_view kBuiltInGoogle = "builtin:google";
// Stored for a client internal to an organisation whose domain is not known yet.
constexpr std::string_view kSomeDomain = "*";

bool internal_client_refusal(const Outcome& outcome) {
  if (outcome) return false;
  const auto* p = std::get_if<Fault::Provider>(&outcome.error().v);
  return p && p->value.reason == orvel_source::reasons::kInternalClient;
}

}  // namespace

void Accounts::learn_client(std::string_view config_path, std::string_view account, const Outcome& outcome) {
  if (!config_path.starts_with("client:")) return;
  const std::string_view id = config_path.substr(7);
  auto found = owner_.store().account_book().google_client(id);
  if (!found || !*found || (*found)->id != id) return;
  const orvel_store::google_clients::StoredClient& client = **found;
  std::optional<std::string> learned;
  const bool connected = outcome && (std::holds_alternative<Answer::Connected>(outcome->v) ||
                                     std::holds_alternative<Answer::ConnectedReadOnly>(outcome->v));
  if (connected && client.domain == kSomeDomain) {
    // Its organisation shows in the address that just signed in through it.
    auto stored = google_config(orvel_text::trim_white_space(account));
    if (stored && *stored) learned = google_clients::domain_of((*stored)->endpoint);
  } else if (internal_client_refusal(outcome) && !client.domain) {
    // Internal, and the accounts already on it may tell to which domain.
    std::set<std::string> domains;
    if (auto addresses = owner_.store().account_book().client_addresses(client.id); addresses)
      for (const auto& address : *addresses)
        if (auto domain = google_clients::domain_of(address)) domains.insert(std::move(*domain));
    learned = domains.size() == 1 ? *domains.begin() : std::string(kSomeDomain);
  }
  if (!learned) return;
  if (auto r = owner_.store().account_book().set_client_domain(client.id, *learned); !r)
    log::note("client domain not saved", r.error());
}

void Accounts::adopt_file_clients() {
  auto accounts = owner_.store().account_book().google_accounts();
  if (!accounts) return;
  // Every run tries every account still on a file again, whatever held it before.
  for (const auto& g : *accounts) {
    if (g.config_path.starts_with("client:") || g.config_path == kBuiltInGoogle) continue;
    auto adopted = adopt_file_client(g, std::nullopt);
    if (!adopted) {
      log::note("google account kept on its configuration file", adopted.error());
      if (auto r = owner_.store().account_book().adoption_held(g.a, g.config_path, adopted.error(),
                                                               orvel_core::time::now_ms());
          !r)
        log::note("store: adoption not recorded", r.error());
      continue;
    }
    prove_adoption(g, *adopted, std::nullopt);
  }
}

void Accounts::fill_client_ids() {
  auto clients = owner_.store().account_book().google_clients();
  if (!clients) return;
  for (const auto& c : *clients) {
    if (c.client_id) continue;
    std::optional<std::string> id;
    if (auto item = secrets::open(owner_.profile(), c.credential, c.host, owner_.settings().fixture, false); item) {
      if (auto text = (*item)->get(); text) {
        if (auto parsed = source_gmail::oauth::Config::parse(text->expose()); parsed) id = std::move(parsed->client_id);
      }
    }
    if (!id) {
      log::note("client id unreadable", c.name);
      continue;
    }
    if (auto r = owner_.store().account_book().set_client_id(c.id, *id); !r) log::note("client id not saved", r.error());
  }
}

Result<void, Fault> Accounts::google_client_auth(std::uint64_t request, orvel_api::accounts::GoogleClientInput input,
                                                 bool add) {
  std::string reference;
  // Only the exact text is the built-in client, even beside a stored client of that name.
  if (input.client == kBuiltInGoogle) {
    reference = std::string(kBuiltInGoogle);
  } else {
    auto found = owner_.store().account_book().google_client(input.client);
    if (!found) return Err(orvel_store::to_fault(found.error()));
    if (!*found) return Err(Fault(Fault::Stale{}));
    reference = "client:" + (*found)->id;
  }
  return google_auth(request,
                     orvel_api::accounts::GoogleInput{std::move(input.name), std::move(reference),
                                                      std::move(input.api_base), input.paste},
                     add, add);
}

}  // namespace orvel_engine::worker

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace http = source_gmail::http;
namespace oauth = source_gmail::oauth;
using orvel_core::Err;
using orvel_core::Result;
using orvel_core::SecretText;

namespace client_requests_detail {

constexpr std::chrono::milliseconds kOAuthTimeout{15000};
// The answer body is read up to this many bytes.
constexpr std::uint64_t kOAuthAnswerLimit = 8192;

Result<std::shared_ptr<http::HttpClient>, Fault> oauth_http() {
  http::CurlSettings settings;
  settings.default_verify_paths = true;
  settings.pin_localhost = true;
  settings.request_timeout = kOAuthTimeout;
  auto made = http::curl_client(std::move(settings));
  if (!made) return Err(Fault::from(made.error()));
  return std::move(*made);
}

std::optional<std::string_view> base_of(const std::optional<std::string>& api_base) {
  return api_base ? std::optional<std::string_view>(*api_base) : std::nullopt;
}

// Posts the form and gives Google's answer, whatever its status.
asio::awaitable<Result<http::HttpAnswer, Fault>> post_form(std::string url, SecretText form) {
  auto client = oauth_http();
  if (!client) co_return Err(std::move(client).error());
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = std::string(form.expose());
  request.answer_limit = kOAuthAnswerLimit;
  request.timeout = kOAuthTimeout;
  auto sent = co_await (*client)->send(std::move(request));
  if (!sent) co_return Err(Fault::from(http::transport(sent.error())));
  co_return std::move(*sent);
}

// The configuration text of a stored client, served to the API client.
class ClientText : public http::Vault {
 public:
  explicit ClientText(SecretText text) : text_(std::move(text)) {}
  http::Result<SecretText> load() override { return text_; }
  http::Result<void> replace(SecretText) override { return Err(orvel_source::SourceError::Credentials{}); }

 private:
  SecretText text_;
};

asio::awaitable<Result<std::string, Fault>> check_at_google(std::string token_url, SecretText form) {
  auto posting = post_form(std::move(token_url), std::move(form));
  auto answer = co_await std::move(posting);
  if (!answer) co_return Err(std::move(answer).error());
  co_return std::move(answer->body);
}

asio::awaitable<Result<void, Fault>> prove_at_google(SecretText client_text, std::shared_ptr<http::Vault> grant,
                                                     std::optional<std::string> api_base) {
  auto endpoints = oauth::Endpoints::make(base_of(api_base));
  if (!endpoints) co_return Err(Fault::from(endpoints.error()));
  auto client = oauth_http();
  if (!client) co_return Err(std::move(client).error());
  std::shared_ptr<http::Vault> text = std::make_shared<ClientText>(std::move(client_text));
  const oauth::ClientConfig config(oauth::ClientConfig::Stored{std::move(text)});
  auto api = http::Api::assemble(std::move(*endpoints), std::move(*client), config, std::nullopt, std::move(grant));
  auto asking = api->token(std::nullopt);
  // The token itself is of no use here; it is wiped as it goes.
  auto token = co_await std::move(asking);
  if (!token) co_return Err(Fault::from(token.error()));
  co_return Result<void, Fault>();
}

asio::awaitable<Result<void, Fault>> revoke_at_google(SecretText grant, std::optional<std::string> api_base) {
  auto endpoints = oauth::Endpoints::make(base_of(api_base));
  if (!endpoints) co_return Err(Fault::from(endpoints.error()));
  std::string form;
  orvel_core::WipeOnExit wipe_form(form);
  form.reserve(8 + 3 * grant.expose().size());
  form = "token=";
  http::append_form(form, grant.expose());
  SecretText sent_form(form);
  auto posting = post_form(std::string(std::string_view(endpoints->revoke.buffer())), std::move(sent_form));
  auto answer = co_await std::move(posting);
  if (!answer) co_return Err(std::move(answer).error());
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) co_return Result<void, Fault>();
  auto parsed = answer->over_limit ? orvel_core::json::parse("") : orvel_core::json::parse(answer->body);
  const orvel_core::json::Value body = parsed ? std::move(*parsed) : orvel_core::json::Value();
  // A grant Google no longer knows is as good as revoked.
  if (status == 400) {
    const auto* error = body.is_object() ? body.find("error") : nullptr;
    if (error && error->is_string() && error->as_string() == "invalid_token") co_return Result<void, Fault>();
  }
  co_return Err(Fault::from(http::issue(status, body, false)));
}

}  // namespace client_requests_detail

void Accounts::connect_google_requests() {
  using namespace client_requests_detail;
  client_checks.checker = [](std::string token_url, SecretText form) {
    return check_at_google(std::move(token_url), std::move(form));
  };
  adoptions.prover = [](SecretText client_text, std::shared_ptr<http::Vault> grant,
                        std::optional<std::string> api_base) {
    return prove_at_google(std::move(client_text), std::move(grant), std::move(api_base));
  };
  sign_ins.revoker = [](SecretText grant, std::optional<std::string> api_base) {
    return revoke_at_google(std::move(grant), std::move(api_base));
  };
}

}  // namespace orvel_engine::worker
