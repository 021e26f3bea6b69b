#include "source_gmail/discover/discover.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "source_gmail/discover/autoconfig.hpp"
#include "source_gmail/discover/fetch.hpp"
#include "source_gmail/discover/lookups.hpp"
#include "source_gmail/discover/provider_answer.hpp"
#include "source_gmail/http/call.hpp"

namespace source_gmail::discover {
namespace {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::provider::DiscoverySource;
using orvel_api::provider::ProviderKind;
using orvel_api::provider::Security;
using orvel_api::provider::ServerSetting;
using orvel_api::provider::SignIn;
using orvel_api::provider::UsernameForm;

// How one network lookup ended.
enum class Ending : std::uint8_t { Answered, Unreachable, TimedOut };

template <class T>
struct Settled {
  Ending ending = Ending::Unreachable;
  std::optional<T> value;  // when it answered with a result
};

template <class T>
using Lookup = task::JoinHandle<orvel_core::Result<T, Fail>>;

// Waits for a lookup until its deadline; one still running then is aborted.
template <class T>
asio::awaitable<Settled<T>> settle(Lookup<T>& lookup, task::Instant deadline) {
  auto got = co_await task::select(task::join(lookup), task::sleep_until(deadline));
  if (got.index() == 1) {
    lookup.abort();
    co_return Settled<T>{Ending::TimedOut, std::nullopt};
  }
  auto& joined = std::get<0>(got);
  if (!joined) co_return Settled<T>{Ending::Unreachable, std::nullopt};  // the task itself failed
  auto& found = *joined;
  if (found) co_return Settled<T>{Ending::Answered, std::move(*found)};
  co_return Settled<T>{found.error() == Fail::Absent ? Ending::Answered : Ending::Unreachable, std::nullopt};
}

// Aborts the lookups still running when the run ends or is dropped.
struct AbortOnLeave {
  std::vector<task::AbortHandle> handles;
  ~AbortOnLeave() {
    for (auto& h : handles) h.abort();
  }
};

bool valid_domain_char(char32_t c) { return c == '-' || c == '.' || orvel_core::unicode::is_alphanumeric(c); }

// The mail domain of a valid address, lower-cased ASCII letters and no
// trailing dots; none when the address is not valid.
std::optional<std::string> mail_domain(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.empty() || local.find('@') != std::string_view::npos) return std::nullopt;
  if (domain.empty() || domain.find('.') == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < domain.size();) {
    const auto d = orvel_text::decode(domain, i);
    if (d.c == orvel_text::kReplacement || !valid_domain_char(d.c)) return std::nullopt;
    i += d.len;
  }
  std::string out(domain);
  while (out.ends_with('.')) out.pop_back();
  orvel_text::ascii_lower_in_place(out);
  return out;
}

Discovery default_discovery(std::string address) {
  Discovery d;
  d.address = std::move(address);
  d.provider = ProviderKind::Imap;
  d.sign_in = SignIn::Password{};
  d.source = DiscoverySource::Guess;
  d.complete = true;
  return d;
}

ServerSetting guessed(std::string host, std::uint16_t port, Security security) {
  return ServerSetting{std::move(host), port, security, UsernameForm::Address{}};
}

void guess(Discovery& d, const std::string& domain, bool reached, bool timed_out) {
  d.complete = reached && !timed_out;
  d.reason = std::nullopt;
  if (!reached) {
    d.reason = kOffline;
    d.provider = ProviderKind::Unknown;
    return;
  }
  if (timed_out) d.reason = kTimeout;
  d.imap.push_back(guessed("imap." + domain, 993, Security::Implicit));
  d.imap.push_back(guessed("mail." + domain, 993, Security::Implicit));
  if (d.smtp.empty()) {
    d.smtp.push_back(guessed("smtp." + domain, 465, Security::Implicit));
    d.smtp.push_back(guessed("smtp." + domain, 587, Security::Starttls));
    d.smtp.push_back(guessed("mail." + domain, 465, Security::Implicit));
  }
  if (!d.reason) d.reason = kNotFound;
}

template <class T>
asio::awaitable<orvel_core::Result<T, Fail>> unanswered() {
  co_return orvel_core::Err(Fail::Unanswered);
}

template <class T>
void append(std::vector<T>& to, const std::optional<std::vector<T>>& list) {
  if (list) to.insert(to.end(), list->begin(), list->end());
}

}  // namespace

std::string form_encoded(std::string_view text) {
  std::string out;
  http::append_form(out, text);
  return out;
}

Sources system_sources() {
  Sources s;
  s.resolver = [] { return std::make_shared<dns::Resolver>(); };
  s.fetch = [](std::string url, bool public_only) { return fetch(std::move(url), public_only); };
  return s;
}

asio::awaitable<Discovery> discover(std::string address, bool public_only) {
  co_return co_await discover(std::move(address), public_only, system_sources());
}

asio::awaitable<Discovery> discover(std::string address_text, bool public_only, Sources sources) {
  const std::string address(orvel_text::trim_white_space(address_text));
  const std::optional<std::string> domain_of = mail_domain(address);
  if (!domain_of) {
    Discovery d = default_discovery(address);
    d.provider = ProviderKind::Unknown;
    d.reason = kInvalidAddress;
    co_return d;
  }
  const std::string& domain = *domain_of;
  if (!sources.tables) sources.tables = &ProviderTables::built_in();
  if (!sources.resolver) sources.resolver = system_sources().resolver;
  if (!sources.fetch) sources.fetch = system_sources().fetch;
  const ProviderTables& tables = *sources.tables;

  const ProviderRow* domain_row = tables.by_domain(domain);
  if (domain_row && !checked_online(*domain_row))
    co_return answer(address, domain, *domain_row, DiscoverySource::KnownProvider, true);

  // The plan: three documents, four service names, one MX question, each
  // under its own limit, all started together.
  const std::array<std::string, 3> urls = {
      "https://autoconfig." + domain + "/mail/config-v1.1.xml?emailaddress=" + form_encoded(address),
      "https://" + domain + "/.well-known/autoconfig/mail/config-v1.1.xml",
      sources.database_origin + "/v1.1/" + form_encoded(domain),
  };
  const std::array<std::pair<std::string, Security>, 4> services = {{
      {"_imaps._tcp." + domain, Security::Implicit},
      {"_imap._tcp." + domain, Security::Starttls},
      {"_submissions._tcp." + domain, Security::Implicit},
      {"_submission._tcp." + domain, Security::Starttls},
  }};
  std::shared_ptr<dns::Resolver> resolver = sources.resolver();
  // On the runtime's own threads when there is one: a lookup abandoned at
  // its limit may still be unwinding after this call has ended.
  task::Runtime* rt = task::Runtime::current();
  const asio::any_io_executor ex = rt ? rt->executor() : co_await asio::this_coro::executor;
  const task::Instant deadline = task::Clock::now() + kLookupLimit;

  AbortOnLeave running;
  std::vector<Lookup<std::vector<ServerSetting>>> srv;
  for (const auto& [name, security] : services) {
    srv.push_back(task::spawn(ex, lookup_srv(resolver, name, security)));
    running.handles.push_back(srv.back().abort_handle());
  }
  std::vector<Lookup<std::string>> documents;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const bool no_database = i == 2 && sources.database_origin.empty();
    documents.push_back(task::spawn(ex, no_database ? unanswered<std::string>() : sources.fetch(urls[i], public_only)));
    running.handles.push_back(documents.back().abort_handle());
  }
  Lookup<std::vector<std::string>> mx = task::spawn(ex, lookup_mx(resolver, domain));
  running.handles.push_back(mx.abort_handle());

  std::vector<Ending> endings;
  std::array<std::optional<std::vector<ServerSetting>>, 4> srv_lists;
  for (std::size_t i = 0; i < srv.size(); ++i) {
    auto s = co_await settle(srv[i], deadline);
    endings.push_back(s.ending);
    srv_lists[i] = std::move(s.value);
  }
  std::vector<ServerSetting> incoming;
  append(incoming, srv_lists[0]);
  append(incoming, srv_lists[1]);
  std::vector<ServerSetting> outgoing;
  append(outgoing, srv_lists[2]);
  append(outgoing, srv_lists[3]);

  Discovery d = domain_row ? answer(address, domain, *domain_row, DiscoverySource::Autoconfig, true)
                           : default_discovery(address);
  if (!incoming.empty() && !outgoing.empty()) {
    // Service records on both sides: the documents are not waited for.
    d.imap = std::move(incoming);
    d.smtp = std::move(outgoing);
    d.source = DiscoverySource::Srv;
    d.complete = true;
    d.reason = std::nullopt;
    co_return d;
  }

  std::array<std::optional<std::string>, 3> texts;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    auto s = co_await settle(documents[i], deadline);
    endings.push_back(s.ending);
    texts[i] = std::move(s.value);
  }
  auto exchanges = co_await settle(mx, deadline);
  endings.push_back(exchanges.ending);

  bool timed_out = false;
  bool reached = false;
  for (Ending e : endings) {
    timed_out = timed_out || e == Ending::TimedOut;
    reached = reached || e != Ending::Unreachable;
  }

  std::optional<std::pair<const ProviderRow*, bool>> mx_row;
  if (exchanges.value) {
    for (const auto& name : *exchanges.value) {
      mx_row = tables.by_mx(name);
      if (mx_row) break;
    }
  }
  if (!domain_row && incoming.empty() && mx_row)
    d = answer(address, domain, *mx_row->first, DiscoverySource::Mx, mx_row->second);

  std::optional<AutoconfigSettings> document;
  for (const auto& text : texts) {
    if (!text) continue;
    document = parse_autoconfig(*text);
    if (document) break;
  }
  const ProviderRow* in_hand = domain_row ? domain_row : mx_row ? mx_row->first : nullptr;
  if (document && (!in_hand || checked_online(*in_hand) || !incoming.empty())) {
    if (!d.provider_id) d.provider_name = document->display_name;
    d.imap = std::move(document->imap);
    d.smtp = std::move(document->smtp);
    d.source = DiscoverySource::Autoconfig;
    d.reason = std::nullopt;
    d.complete = true;
  }
  if (!incoming.empty()) {
    if (!d.smtp.empty()) {
      d.smtp_source = d.source;
    } else if (mx_row) {
      d.smtp = answer(address, domain, *mx_row->first, DiscoverySource::Mx, mx_row->second).smtp;
      d.smtp_source = DiscoverySource::Mx;
    }
    d.imap = std::move(incoming);
    d.source = DiscoverySource::Srv;
    d.reason = std::nullopt;
    d.complete = true;
  }
  if (!outgoing.empty()) {
    d.smtp = std::move(outgoing);
    d.smtp_source = d.source == DiscoverySource::Srv ? std::nullopt : std::optional(DiscoverySource::Srv);
  }
  if (d.source == DiscoverySource::Guess) guess(d, domain, reached, timed_out);
  co_return d;
}

}  // namespace source_gmail::discover
