// Checking a Google client against Google's token endpoint, and the owner's
// side of it: AddGoogleClient and CheckGoogleClient start a check job, whose
// end answers the request and, for an add that Google did not refuse, stores
// the client (its configuration text in the credential store, its row in the
// profile).

#include "orvel_engine/worker/accounts/client_check.hpp"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "source_gmail/oauth.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace oauth = source_gmail::oauth;
using orvel_api::answer::Answer;
using orvel_api::provider::ClientProblem;
using orvel_core::Err;
using orvel_core::Result;
using orvel_core::SecretText;

namespace google {

namespace {

constexpr std::string_view kCheckCode = "orvel-client-check";
constexpr std::string_view kCheckVerifier = "orvel-client-check-orvel-client-check-orvel-client-check";

bool form_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Appends `value` percent-encoded into a buffer that is wiped with the form.
void form_field(std::string& out, std::string_view name, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!out.empty()) out.push_back('&');
  out.append(name);
  out.push_back('=');
  for (char c : value) {
    if (form_plain(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

}  // namespace

std::string client_hint(std::string_view client_id) {
  std::string_view local = client_id;
  const std::string_view suffix = oauth::settings::client_id_suffix();
  if (local.size() >= suffix.size() && local.substr(local.size() - suffix.size()) == suffix)
    local.remove_suffix(suffix.size());
  const std::string project = oauth::project_of(client_id).value_or("");
  const auto dash = local.find('-');
  const std::string_view rest = dash == std::string_view::npos ? std::string_view() : local.substr(dash + 1);
  const std::string_view first = rest.substr(0, 4);
  const std::string_view last = rest.size() > 4 ? rest.substr(rest.size() - 4) : rest;
  std::string out = project;
  out += '-';
  out += first;
  out += "\u2026";
  out += last;
  return out;
}

Result<Candidate, ClientProblem> candidate(const orvel_api::accounts::GoogleClientSource& source) {
  std::string id;
  SecretText secret;
  if (const auto* d = std::get_if<orvel_api::accounts::GoogleClientSource::Download>(&source.v)) {
    auto read = oauth::from_download(d->value.expose());
    if (auto* kind = std::get_if<oauth::WrongKind>(&read)) return Err(ClientProblem(ClientProblem::WrongType{kind->word}));
    auto* client = std::get_if<oauth::DownloadedClient>(&read);
    if (!client) return Err(ClientProblem(ClientProblem::MalformedId{}));
    id = std::move(client->client_id);
    secret = std::move(client->client_secret);
  } else {
    const auto& p = std::get<orvel_api::accounts::GoogleClientSource::Parts>(source.v);
    id = std::string(orvel_text::trim_white_space(p.client_id));
    secret = SecretText(orvel_text::trim_white_space(p.secret.expose()));
  }
  if (!oauth::well_formed(id)) return Err(ClientProblem(ClientProblem::MalformedId{}));
  const std::string_view s = secret.expose();
  if (s.empty() || s.find_first_of("\r\n") != std::string_view::npos)
    return Err(ClientProblem(ClientProblem::WrongSecret{}));
  Candidate out;
  out.text = oauth::client_text(id, s);
  out.project = oauth::project_of(id).value_or("");
  out.hint = client_hint(id);
  out.client_id = std::move(id);
  return out;
}

Result<std::string, Fault> credential_host(std::optional<std::string_view> api_base, bool fixture) {
  if (api_base.has_value() != fixture) return Err(Fault(Fault::Invalid{}));
  auto endpoints = oauth::Endpoints::make(api_base);
  if (!endpoints) return Err(Fault(Fault::Invalid{}));
  return endpoints->host();
}

std::optional<ClientProblem> client_error(std::string_view error, std::string_view description) {
  if (error == "deleted_client") return ClientProblem(ClientProblem::Deleted{});
  if (error == "invalid_client") {
    if (orvel_text::ascii_lower(description).find("not found") != std::string::npos)
      return ClientProblem(ClientProblem::NotFound{});
    return ClientProblem(ClientProblem::WrongSecret{});
  }
  if (error == "disabled_client") return ClientProblem(ClientProblem::Disabled{});
  if (error == "unauthorized_client") return ClientProblem(ClientProblem::WrongSecret{});
  if (error == "redirect_uri_mismatch") return ClientProblem(ClientProblem::RedirectNotAllowed{});
  return std::nullopt;
}

std::optional<ClientProblem> token_refusal(std::string_view body) {
  auto parsed = orvel_core::json::parse(body);
  if (!parsed || !parsed->is_object()) return client_error({}, {});
  auto text = [&](std::string_view key) -> std::string_view {
    const auto* v = parsed->find(key);
    return v && v->is_string() ? v->as_string() : std::string_view();
  };
  return client_error(text("error"), text("error_description"));
}

SecretText check_form(std::string_view client_id, std::string_view secret, std::string_view redirect) {
  // Room for every field at its longest encoding, taken before the secret is
  // written: a buffer that grew would leave an unwiped copy where it was.
  std::string form;
  form.reserve(200 + 3 * (client_id.size() + secret.size() + redirect.size() + kCheckCode.size() +
                          kCheckVerifier.size()));
  form_field(form, "grant_type", "authorization_code");
  form_field(form, "code", kCheckCode);
  form_field(form, "client_id", client_id);
  form_field(form, "client_secret", secret);
  form_field(form, "redirect_uri", redirect);
  form_field(form, "code_verifier", kCheckVerifier);
  SecretText out(form);
  orvel_core::wipe_bytes(form.data(), form.size());
  return out;
}

asio::awaitable<Result<std::optional<ClientProblem>, Fault>> check_client(ClientChecker checker, SecretText text,
                                                                           std::optional<std::string> api_base) {
  auto config = oauth::Config::parse(text.expose());
  if (!config) co_return Err(Fault::from(config.error()));
  auto endpoints = oauth::Endpoints::make(api_base);
  if (!endpoints) co_return Err(Fault::from(endpoints.error()));
  if (!checker) co_return Err(Fault(Fault::Invalid{}));
  SecretText form = check_form(config->client_id, config->client_secret.expose(), config->redirect_uri.buffer());
  // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
  auto asking = checker(std::string(std::string_view(endpoints->token.buffer())), std::move(form));
  auto body = co_await std::move(asking);
  if (!body) co_return Err(std::move(body).error());
  co_return token_refusal(*body);
}

}  // namespace google

namespace {

std::string fresh_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

Outcome checked(std::optional<ClientProblem> problem, std::optional<std::string> project, bool asked) {
  return Outcome(Answer(Answer::GoogleClientChecked{
      orvel_api::accounts::GoogleClientCheck{std::move(problem), std::move(project), asked}}));
}

// The domain an internal client is meant for: trimmed, without leading "@",
// ASCII letters lower-cased; none when nothing is left.
std::optional<std::string> client_domain(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  std::string_view d = orvel_text::trim_white_space(*given);
  while (!d.empty() && d.front() == '@') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  return orvel_text::ascii_lower(d);
}

}  // namespace

Result<std::optional<Answer>, Fault> Accounts::begin_client(std::uint64_t id, std::optional<google::ClientAdd> add,
                                                            orvel_api::accounts::ClientToCheck client,
                                                            std::optional<std::string> api_base) {
  ORVEL_TRY_ASSIGN(std::string host, google::credential_host(api_base, owner_.settings().fixture));
  if (add) {
    const std::string_view name = orvel_text::trim_white_space(add->name);
    if (name.empty() || orvel_text::count_chars(name) > 100) return Err(Fault(Fault::Invalid{}));
    auto taken = owner_.store().account_book().google_client(name);
    if (!taken) return Err(orvel_store::to_fault(taken.error()));
    if (*taken) return Err(Fault(Fault::Invalid{}));
  }
  google::Candidate candidate;
  if (auto* added = std::get_if<orvel_api::accounts::ClientToCheck::Added>(&client.v)) {
    auto found = owner_.store().account_book().google_client(added->value);
    if (!found) return Err(orvel_store::to_fault(found.error()));
    if (!*found) return Err(Fault(Fault::Stale{}));
    auto item = secrets::open(owner_.profile(), (*found)->credential, (*found)->host, owner_.settings().fixture, false);
    if (!item) return Err(secrets::account_fault(item.error()));
    auto text = (*item)->get();
    if (!text) return Err(secrets::account_fault(text.error()));
    auto parsed = source_gmail::oauth::Config::parse(text->expose());
    candidate.client_id = parsed ? parsed->client_id : std::string();
    candidate.text = std::move(*text);
    candidate.project = (*found)->project;
    candidate.hint = (*found)->hint;
  } else {
    auto made = google::candidate(std::get<orvel_api::accounts::ClientToCheck::New>(client.v).value);
    if (!made) return std::optional<Answer>(*checked(std::move(made).error(), std::nullopt, false));
    candidate = std::move(*made);
  }
  // The token request comes with the OAuth client side.
  if (!client_checks.checker) return Err(Fault(Fault::Invalid{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  SecretText text = candidate.text;
  client_checks.waits.insert_or_assign(id, google::ClientCheckWait{std::move(add), std::move(candidate), std::move(host)});
  owner_.jobs().spawn(rt->executor(),
                      [](google::ClientChecker checker, SecretText text, std::optional<std::string> api_base,
                         std::uint64_t request) -> asio::awaitable<Done> {
                        auto checking = google::check_client(std::move(checker), std::move(text), std::move(api_base));
                        auto outcome = co_await std::move(checking);
                        co_return Done(Done::ClientChecked{request, std::move(outcome)});
                      }(client_checks.checker, std::move(text), std::move(api_base), id));
  return std::optional<Answer>();
}

void Accounts::finish_client(Done::ClientChecked& done) {
  auto found = client_checks.waits.find(done.request);
  // Nobody waits for it any more: nothing to answer, nothing to store.
  if (found == client_checks.waits.end()) return;
  google::ClientCheckWait wait = std::move(found->second);
  client_checks.waits.erase(found);
  const bool asked = done.outcome.has_value();
  std::optional<ClientProblem> problem = asked ? std::move(*done.outcome) : std::nullopt;
  if (!wait.add || problem) {
    owner_.reply(done.request, checked(std::move(problem), wait.candidate.project, asked));
    return;
  }
  // Google did not refuse it (or could not be asked): the client is added.
  owner_.reply(done.request, add_checked_client(*wait.add, wait.candidate, wait.host));
}

Outcome Accounts::add_checked_client(const google::ClientAdd& add, const google::Candidate& candidate,
                                     const std::string& host) {
  orvel_store::google_clients::StoredClient row;
  row.id = fresh_uuid();
  row.credential = fresh_uuid();
  row.name = std::string(orvel_text::trim_white_space(add.name));
  row.domain = client_domain(add.domain);
  row.hint = candidate.hint;
  row.project = candidate.project;
  row.host = host;
  row.client_id = candidate.client_id;
  row.added_ms = orvel_core::time::now_ms();
  auto clients = owner_.store().account_book().google_clients();
  if (!clients) return Err(orvel_store::to_fault(clients.error()));
  for (const auto& c : *clients)
    if (c.project == row.project && c.hint == row.hint) return Outcome(Answer(Answer::GoogleClientExists{c.name}));
  if (auto r = owner_.store().account_book().reserve_handle(row.credential, row.host, owner_.settings().fixture); !r)
    return Err(orvel_store::to_fault(r.error()));
  auto item = secrets::open(owner_.profile(), row.credential, row.host, owner_.settings().fixture, false);
  Result<void, Fault> written = item ? Result<void, Fault>() : Result<void, Fault>(Err(secrets::account_fault(item.error())));
  if (written) {
    if (auto put = (*item)->put(candidate.text.expose()); !put) written = Err(secrets::account_fault(put.error()));
  }
  if (!written) {
    if (auto r = owner_.store().account_book().forget_reservation(row.credential); !r) return Err(orvel_store::to_fault(r.error()));
    return Err(std::move(written).error());
  }
  // A failed insert keeps the secret and its reservation for the start-up clean-up.
  auto inserted = owner_.store().account_book().add_google_client(row);
  if (!inserted) return Err(orvel_store::to_fault(inserted.error()));
  if (*inserted) {
    (void)(*item)->remove();
    if (auto r = owner_.store().account_book().forget_reservation(row.credential); !r) return Err(orvel_store::to_fault(r.error()));
    return Outcome(Answer(Answer::GoogleClientExists{std::move(**inserted)}));
  }
  if (auto r = owner_.store().account_book().forget_reservation(row.credential); !r) return Err(orvel_store::to_fault(r.error()));
  return Outcome(Answer(Answer::GoogleClientAdded{public_client(row)}));
}

}  // namespace orvel_engine::worker
