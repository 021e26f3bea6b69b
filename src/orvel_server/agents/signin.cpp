#include "orvel_server/agents/signin.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/providers.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/setup.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_store/inventory.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::signin {

namespace json = orvel_core::json;
namespace task = orvel_core::task;
namespace command = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;

namespace {

constexpr std::size_t kMostRemembered = 32;
constexpr std::string_view kNotStarted = "Tovra didn't start the sign-in. Try again.";
constexpr std::string_view kNoSuch = "No sign-in with that number.";

std::atomic<std::uint64_t> requests{1};

struct Table {
  std::mutex m;
  std::map<std::uint64_t, SignIn> entries;
};
Table& sign_ins() {
  static Table* table = new Table();  // lives as long as the process
  return *table;
}

constexpr std::string_view kAddAccount = R"({"name":"add_account","title":"Add an account",
"description":"Starts adding a Google or Microsoft account, as Tovra's own Add account does. It answers the sign-in link at once: give it to the person to open in a browser on this computer and sign in, then call sign_in_status with the request. New Gmail and Google Workspace accounts are added with an app password: for google it answers that route (add_imap_account with Gmail's servers) instead of a link, unless Google sign-in is switched on for new accounts or name is an account already signed in with Google (signed in again). It only works when the person allowed changing the setup for this agent.",
"inputSchema":{"type":"object","properties":{
"kind":{"type":"string","enum":["google","microsoft"],"description":"The account's provider: google or microsoft."},
"name":{"type":"string","minLength":1,"maxLength":80,"description":"The account's name in Tovra; Google or Microsoft when left out."},
"client":{"type":"string","minLength":1,"description":"A Google client id from ListGoogleClients: sign in with that client instead of the configuration file."},
"app_id":{"type":"string","maxLength":36,"description":"Microsoft only: the public application ID of your own registration."},
"tenant":{"type":"string","maxLength":255,"description":"Microsoft only, with app_id. Defaults to common."},
"api_base":{"type":"string","minLength":1,"description":"Tests only: the loopback stand-in's origin for Gmail."}},
"required":["kind"],"additionalProperties":false},
"annotations":{"readOnlyHint":false,"destructiveHint":false,"openWorldHint":true}})";
constexpr std::string_view kSignInStatus = R"({"name":"sign_in_status","title":"Sign-in status",
"description":"How a sign-in add_account started is going: still waiting for the person to finish in the browser, added (with the account's name in Tovra), or failed and why.",
"inputSchema":{"type":"object","properties":{"request":{"type":"integer","description":"The number add_account answered."}},"required":["request"],"additionalProperties":false},
"annotations":{"readOnlyHint":true,"openWorldHint":false}})";

constexpr std::string_view kAppPasswordPage = "https://myaccount.google.com/apppasswords";
constexpr std::string_view kGmailImap = "imap.gmail.com";
constexpr std::string_view kGmailSmtp = "smtp.gmail.com";

hub::Asking local_asking() {
  hub::Asking asking;
  asking.principal = guard::Principal::local();
  asking.standing = [] { return true; };
  return asking;
}

bool matches(const json::Value* number, std::uint64_t request) {
  return number != nullptr && number->is_unsigned() && number->as_unsigned() == request;
}

// The event of one frame's text for the request; none for a frame about
// something else.
std::optional<Event> event_of(std::string_view text, std::uint64_t request) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* type = parsed->find("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  if (type->as_string() == "reply" && matches(parsed->find("id"), request)) {
    const json::Value* result = parsed->find("result");
    return Event{Event::Kind::Result, {}, result != nullptr ? *result : json::Value()};
  }
  if (type->as_string() == "authorization") {
    const json::Value* authorization = parsed->find("authorization");
    if (authorization == nullptr || !authorization->is_object() || !matches(authorization->find("request"), request))
      return std::nullopt;
    const json::Value* url = authorization->find("url");
    if (url == nullptr || !url->is_string()) return Event{};
    return Event{Event::Kind::Link, std::string(url->as_string()), {}};
  }
  return std::nullopt;
}

// The next event for the request, or none when the deadline passed first.
boost::asio::awaitable<std::optional<Event>> event_until(hub::ClientQueue& frames, std::uint64_t request,
                                                         task::Instant deadline) {
  for (;;) {
    auto got = co_await task::select(task::sleep_until(deadline), task::recv(frames));
    if (got.index() == 0) co_return std::nullopt;
    auto& text = std::get<1>(got);
    if (!text || !*text) co_return Event{};
    if (auto event = event_of(**text, request)) co_return std::move(*event);
  }
}

// Whether a reply to the cancel (id 0) came before the stream ended or the
// deadline passed.
boost::asio::awaitable<bool> cancelled(hub::ClientQueue& frames, task::Instant deadline) {
  for (;;) {
    auto got = co_await task::select(task::sleep_until(deadline), task::recv(frames));
    if (got.index() == 0) co_return false;
    auto& text = std::get<1>(got);
    if (!text || !*text) co_return false;
    auto parsed = json::parse(**text);
    if (!parsed || !parsed->is_object()) continue;
    const json::Value* type = parsed->find("type");
    if (type != nullptr && type->is_string() && type->as_string() == "reply" && matches(parsed->find("id"), 0))
      co_return true;
  }
}

boost::asio::awaitable<void> follow(hub::Connection connection, std::uint64_t request, std::string name,
                                    Limits limits) {
  const task::Instant deadline = task::Clock::now() + limits.follow;
  std::optional<Asked> outcome;
  for (;;) {
    auto event = co_await event_until(connection.frames(), request, deadline);
    if (!event || event->kind == Event::Kind::Ended) break;
    if (event->kind == Event::Kind::Link) continue;
    outcome = answered(event->result);
    break;
  }
  bool cancel = false;
  if (!outcome) {
    remember(request, SignIn{SignIn::Failed{"The sign-in wasn't finished."}});
    cancel = true;
  } else if (!*outcome) {
    remember(request, SignIn{SignIn::Failed{tools::fault_words(outcome->error())}});
  } else if (std::holds_alternative<Answer::Connected>((*outcome)->v) ||
             std::holds_alternative<Answer::ConnectedReadOnly>((*outcome)->v)) {
    remember(request, SignIn{SignIn::Added{name}});
  } else if (const auto* other = std::get_if<Answer::SignedInAs>(&(*outcome)->v)) {
    remember(request, SignIn{SignIn::Failed{"You signed in as " + other->address + ", not " + other->asked +
                                            ". Nothing was added."}});
    cancel = true;
  } else {
    remember(request, SignIn{SignIn::Failed{tools::fault_words(Fault(Fault::Invalid{}))}});
  }
  if (!cancel) co_return;
  orvel_api::wire::ClientMessage message;
  message.id = 0;
  message.command = command::Command(command::CancelGoogle{request});
  if (connection.submit(std::move(message), 0) == hub::Connection::Submitted::Submitted)
    (void)co_await cancelled(connection.frames(), task::Clock::now() + limits.cancel);
}

// An argument that must be a text: none when absent, null or empty.
using Text = orvel_core::Result<std::optional<std::string>, tools::CallError>;
Text text(const json::Value& arguments, std::string_view name) {
  const json::Value* v = arguments.find(name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return orvel_core::Err(tools::CallError{false, std::string(name) + " must be a string."});
  if (v->as_string().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(v->as_string()));
}

tools::CallError argument(std::string message) { return tools::CallError{false, std::move(message)}; }

bool hex_run(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool application_id(std::string_view id) {
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto dash = id.find('-');
    const std::string_view group = id.substr(0, dash);
    if (!hex_run(group, kGroups[i])) return false;
    if (i == 4) return dash == std::string_view::npos;
    if (dash == std::string_view::npos) return false;
    id.remove_prefix(dash + 1);
  }
  return false;
}

bool tenant_name(std::string_view tenant) {
  if (tenant.empty() || tenant.size() > 255) return false;
  for (char c : tenant)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

// Whether a Google account of that name or id is in the directory.
boost::asio::awaitable<orvel_core::Result<bool, Fault>> signed_in_with_google(const hub::Hub& hub,
                                                                             std::string name) {
  command::Command directory(command::Directory{});
  auto asked = co_await ask(hub, std::move(directory));
  if (!asked) co_return orvel_core::Err(asked.error());
  const auto* page = std::get_if<Answer::Directory>(&asked->v);
  if (page == nullptr) co_return orvel_core::Err(Fault(Fault::Invalid{}));
  for (const auto& account : page->value.accounts)
    if ((account.info.kind == "google" && account.info.name == name) || account.info.id == name) co_return true;
  co_return false;
}

}  // namespace

std::uint64_t next_request() { return requests.load(); }

void remember(std::uint64_t request, SignIn state) {
  Table& table = sign_ins();
  std::lock_guard lock(table.m);
  if (auto found = table.entries.find(request); found != table.entries.end()) {
    found->second = std::move(state);
    return;
  }
  while (table.entries.size() >= kMostRemembered) {
    auto drop = table.entries.begin();
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it)
      if (!std::holds_alternative<SignIn::Waiting>(it->second.v)) {
        drop = it;
        break;
      }
    table.entries.erase(drop);
  }
  table.entries.emplace(request, std::move(state));
}

std::optional<SignIn> recall(std::uint64_t request) {
  Table& table = sign_ins();
  std::lock_guard lock(table.m);
  auto found = table.entries.find(request);
  if (found == table.entries.end()) return std::nullopt;
  return found->second;
}

boost::asio::awaitable<Event> frame(hub::ClientQueue& frames, std::uint64_t request) {
  auto event = co_await event_until(frames, request, task::Clock::now() + std::chrono::hours(24 * 365));
  co_return event ? std::move(*event) : Event{};
}

Asked answered(const json::Value& result) {
  const json::Value* err = result.is_object() ? result.find("err") : nullptr;
  if (err != nullptr) {
    auto fault = json::from_value<Fault>(*err);
    return orvel_core::Err(fault ? std::move(*fault) : Fault(Fault::Invalid{}));
  }
  const json::Value* ok = result.is_object() ? result.find("ok") : nullptr;
  auto answer = orvel_api::answer::answer_from_value(ok != nullptr ? *ok : json::Value());
  if (!answer) return orvel_core::Err(Fault(Fault::Invalid{}));
  return std::move(*answer);
}

boost::asio::awaitable<json::Value> begin(hub::Hub hub, command::Command command, std::string name,
                                          std::string kind, Limits limits) {
  const std::uint64_t request = requests.fetch_add(1);
  hub::Connection connection = hub.attach(local_asking());
  orvel_api::wire::ClientMessage message;
  message.id = request;
  message.command = std::move(command);
  switch (connection.submit(std::move(message), 0)) {
    case hub::Connection::Submitted::Submitted: break;
    case hub::Connection::Submitted::Refused: co_return tools::refusal(tools::fault_words(Fault(Fault::Full{})));
    case hub::Connection::Submitted::Closed: co_return tools::refusal(tools::fault_words(Fault(Fault::Closed{})));
  }
  auto event = co_await event_until(connection.frames(), request, task::Clock::now() + limits.link);
  if (!event || event->kind == Event::Kind::Ended) co_return tools::refusal(kNotStarted);
  if (event->kind == Event::Kind::Result) {
    auto outcome = answered(event->result);
    const std::string why = outcome ? std::string(kNotStarted) : tools::fault_words(outcome.error());
    remember(request, SignIn{SignIn::Failed{why}});
    co_return tools::refusal(why);
  }
  remember(request, SignIn{SignIn::Waiting{name, kind}});
  const std::string link = std::move(event->link);
  // The task outlives this call; dropping its handle leaves it running.
  (void)task::spawn(follow(std::move(connection), request, std::move(name), limits));
  co_return tools::ok(json::Value(json::Object{
      {"request", json::Value(request)},
      {"sign_in_url", json::Value(link)},
      {"next", json::Value("Give this link to the person to open in a browser on this computer and sign in. Then call "
                           "sign_in_status with this request.")},
  }));
}

tools::CallResult sign_in_status(const json::Value& arguments) {
  if (!arguments.is_object()) return orvel_core::Err(argument("The arguments must be an object."));
  const json::Value* request = arguments.find("request");
  if (request == nullptr || request->is_null()) return orvel_core::Err(argument("request is needed."));
  if (request->is_signed()) return tools::refusal(kNoSuch);
  if (!request->is_unsigned() || request->as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return orvel_core::Err(argument("request must be a whole number."));
  if (!tools::fits("sign_in_status", arguments))
    return orvel_core::Err(argument(tools::invalid_arguments("sign_in_status")));
  auto found = recall(request->as_unsigned());
  if (!found) return tools::refusal(kNoSuch);
  if (const auto* waiting = std::get_if<SignIn::Waiting>(&found->v))
    return tools::ok(json::Value(json::Object{{"state", json::Value("waiting")},
                                              {"kind", json::Value(waiting->kind)},
                                              {"name", json::Value(waiting->name)}}));
  if (const auto* added = std::get_if<SignIn::Added>(&found->v))
    return tools::ok(
        json::Value(json::Object{{"state", json::Value("added")}, {"account", json::Value(added->account)}}));
  const auto& failed = std::get<SignIn::Failed>(found->v);
  return tools::ok(json::Value(json::Object{{"state", json::Value("failed")}, {"why", json::Value(failed.why)}}));
}

std::vector<json::Value> definitions() {
  std::vector<json::Value> out;
  for (std::string_view text : {kAddAccount, kSignInStatus}) {
    auto parsed = json::parse(text);
    out.push_back(parsed ? std::move(*parsed) : json::Value());
  }
  return out;
}

json::Value app_password_route() {
  return json::Value(json::Object{
      {"app_password_page", json::Value(kAppPasswordPage)},
      {"needs", json::Value("2-Step Verification on the Google account. At work or school the admin may have turned "
                            "app passwords off: the person asks them to allow app passwords and IMAP for the "
                            "account.")},
      {"next", json::Value("Ask the person to make an app password on that page, then call add_imap_account with host " +
                           std::string(kGmailImap) +
                           ", port 993, tls Implicit, user the full address, that app password, and smtp {host " +
                           std::string(kGmailSmtp) + ", port 465, tls Implicit}.")},
      {"state", json::Value("use_app_password")},
      {"why", json::Value("Google sign-in is off for new accounts in Tovra: Gmail and Google Workspace are added "
                          "with IMAP and an app password.")},
  });
}

std::optional<std::string> google_config(const std::filesystem::path& profile) {
  if (orvel_engine::api::google_built_in()) return std::string("builtin:google");
  auto test = orvel_store::plan::is_test_profile(profile);
  if (!test || *test) return std::nullopt;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const std::filesystem::path file = std::filesystem::path(home) / ".config" / "orvel-dev" / "google-oauth.env";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file.string();
}

orvel_api::accounts::MicrosoftInput microsoft(std::string name) {
  orvel_api::accounts::MicrosoftInput input;
  input.name = std::move(name);
  return input;
}

boost::asio::awaitable<tools::CallResult> add_account(std::shared_ptr<const http::Served> served,
                                                      std::shared_ptr<Agents> agents, tools::Caller caller,
                                                      json::Value arguments) {
  namespace accounts = orvel_api::accounts;
  if (!agents->clients.allows(caller.id, Tier::Manage)) co_return setup::denied(caller, Tier::Manage);
  if (!arguments.is_object()) co_return orvel_core::Err(argument("The arguments must be an object."));
  auto kind_text = text(arguments, "kind");
  if (!kind_text) co_return orvel_core::Err(kind_text.error());
  if (!*kind_text) co_return orvel_core::Err(argument("kind is needed: google or microsoft."));
  const std::string kind = **kind_text;
  if (kind != "google" && kind != "microsoft") co_return orvel_core::Err(argument("kind must be google or microsoft."));
  const bool google = kind == "google";

  auto name_text = text(arguments, "name");
  if (!name_text) co_return orvel_core::Err(name_text.error());
  std::string name = google ? "Google" : "Microsoft";
  if (*name_text) {
    const std::string_view trimmed = orvel_text::trim_white_space(**name_text);
    if (orvel_text::count_chars(trimmed) > 80) co_return orvel_core::Err(argument("name must be 80 characters or fewer."));
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  auto client = text(arguments, "client");
  if (!client) co_return orvel_core::Err(client.error());
  auto api_base = text(arguments, "api_base");
  if (!api_base) co_return orvel_core::Err(api_base.error());
  if (*api_base) co_return orvel_core::Err(argument("api_base is for test builds"));
  if (!google && *client) co_return orvel_core::Err(argument("client is only for Google accounts."));
  auto app_id = text(arguments, "app_id");
  if (!app_id) co_return orvel_core::Err(app_id.error());
  auto tenant = text(arguments, "tenant");
  if (!tenant) co_return orvel_core::Err(tenant.error());
  if ((*app_id || *tenant) && (google || !*app_id))
    co_return orvel_core::Err(argument("app_id and tenant are for a Microsoft registration."));
  if (!tools::fits("add_account", arguments))
    co_return orvel_core::Err(argument(tools::invalid_arguments("add_account")));

  if (google && !*app_id && !*tenant && !orvel_api::provider::google_sign_in_offered()) {
    auto existing = co_await signed_in_with_google(*served->hub, name);
    if (!existing) co_return tools::refusal(tools::fault_words(existing.error()));
    if (!*existing) co_return tools::ok(app_password_route());
  }

  accounts::AccountInput input;
  if (google && *client) {
    input = accounts::AccountInput(accounts::AccountInput::GoogleClient{accounts::GoogleClientInput{name, **client, {}, false}});
  } else if (google) {
    auto find = [profile = agents->profile] { return google_config(profile); };
    auto config = co_await task::spawn_blocking(std::move(find));
    if (!config) co_return tools::refusal("Sign-in with Google isn't set up on this computer.");
    input = accounts::AccountInput(accounts::AccountInput::Google{accounts::GoogleInput{name, *config, {}, false}});
  } else {
    accounts::MicrosoftInput ms = microsoft(name);
    if (*app_id) {
      const std::string tenant_text = *tenant ? **tenant : std::string("common");
      if (!application_id(**app_id) || !tenant_name(tenant_text))
        co_return orvel_core::Err(argument("Invalid Microsoft application ID or tenant."));
      ms.client = accounts::MicrosoftClient(accounts::MicrosoftClient::Own{**app_id, tenant_text});
    }
    input = accounts::AccountInput(accounts::AccountInput::Microsoft{std::move(ms)});
  }
  command::Command add(command::Add{std::move(input)});
  hub::Hub hub = *served->hub;
  co_return co_await begin(std::move(hub), std::move(add), std::move(name), kind);
}

}  // namespace orvel_server::agents::signin
