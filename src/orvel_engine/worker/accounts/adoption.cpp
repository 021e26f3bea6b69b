// Adopting one file-configured Google account on demand (AdoptClientNow):
// its grant read, its client file stored as a user client (or a stored one
// of the same registration reused), the grant proved through that client,
// and only then the account pointed at it. A step that fails holds the
// adoption with a reason word and takes back a client made for it.

#include "orvel_engine/worker/accounts/adoption.hpp"

#include <algorithm>
#include <array>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fstream>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/blocking.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/grant_store.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/google_clients.hpp"
#include "source_gmail/oauth.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_core::SecretText;
using orvel_store::google::GoogleAccount;

namespace google {

std::string_view held_reason(const std::optional<std::string>& reason) {
  static constexpr std::array<std::string_view, 19> kWords = {
      "store",           "signInNeeded",     "refreshWaits",     "keychainError",  "refreshFailed",
      "clientInvalid",   "clientDeleted",    "clientRemoved",    "keychainDenied", "accountChanged",
      "credentialFile",  "clientDisabled",   "clientNotFound",   "keychainMissing", "configNotClient",
      "keychainWouldAsk", "configUnreadable", "noCredentialHost", "keychainUnavailable"};
  if (reason)
    for (auto word : kWords)
      if (*reason == word) return word;
  return "adoptionHeld";
}

}  // namespace google

namespace {

// The configuration file is read up to this many bytes.
constexpr std::size_t kAdoptConfigLimit = 65'537;

std::string adoption_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// The file's text; the buffer it was read through is wiped. The stream
// keeps no buffer of its own, so no other copy of the text is left behind.
std::optional<SecretText> adopt_read_config(const std::string& path) {
  std::ifstream in;
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kAdoptConfigLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const bool bad = in.bad();
  std::optional<SecretText> out;
  if (!bad) out.emplace(std::string_view(text.data(), static_cast<std::size_t>(in.gcount())));
  orvel_core::wipe_bytes(text.data(), text.size());
  return out;
}

// Runs one step with the credential store on the owner thread: with
// prompts off, so that a store that would ask the person fails instead.
template <class F>
decltype(auto) quietly(F&& f) {
  return orvel_platform::secrets::without_prompts(std::forward<F>(f));
}

std::string word_of(const orvel_platform::secrets::SecretError& e) {
  return std::string(orvel_platform::secrets::reason(e));
}

// The grant stored at `handle`, or the word of the store's failure.
Result<SecretText, std::string> read_quietly(const std::filesystem::path& profile, const std::string& handle,
                                             const std::string& host, bool fixture) {
  return quietly([&]() -> Result<SecretText, std::string> {
    auto item = secrets::open(profile, handle, host, fixture, false);
    if (!item) return Err(word_of(item.error()));
    auto read = (*item)->get();
    if (!read) return Err(word_of(read.error()));
    return std::move(*read);
  });
}

void remove_quietly(const std::filesystem::path& profile, const std::string& handle, const std::string& host,
                    bool fixture) {
  quietly([&] {
    if (auto item = secrets::open(profile, handle, host, fixture, false); item) (void)(*item)->remove();
  });
}

// The proof could not run or answer for now; the client is kept for later.
bool adopt_waits(const Fault& f) {
  if (std::holds_alternative<Fault::Offline>(f.v) || std::holds_alternative<Fault::RateLimited>(f.v)) return true;
  if (const auto* p = std::get_if<Fault::Provider>(&f.v))
    return p->value.kind == orvel_source::FailureKind::RateLimited ||
           p->value.kind == orvel_source::FailureKind::Unavailable;
  return false;
}

Fault adopt_held_fault(const std::optional<std::string>& reason) {
  return orvel_api::fault::client_fault(orvel_source::FailureKind::Permission,
                                        orvel_domain::statics::Kept(google::held_reason(reason)));
}

}  // namespace

Result<void, Fault> Accounts::adopt_now(std::uint64_t request, const GoogleAccount& google) {
  ORVEL_TRY_ASSIGN(std::string host, google::credential_host(google.api_base, owner_.settings().fixture));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  // The person may be asked to unlock the store: off the owner thread.
  owner_.jobs().spawn(
      rt->executor(),
      [](std::filesystem::path profile, std::string credential, std::string host, bool fixture, std::string account,
         std::uint64_t request) -> asio::awaitable<Done> {
        // By value: an aborted job ends this frame while the read still runs.
        auto reading = [profile, credential, host, fixture]() -> Result<SecretText, std::string> {
          auto item = secrets::open(profile, credential, host, fixture, false);
          if (!item) return Err(std::string(orvel_platform::secrets::reason(item.error())));
          auto grant = (*item)->get();
          if (!grant) return Err(std::string(orvel_platform::secrets::reason(grant.error())));
          return std::move(*grant);
        };
        auto read = co_await orvel_core::task::spawn_blocking(std::move(reading));
        co_return Done(Done::AdoptPrompted{request, std::move(account), std::move(read)});
      }(owner_.profile(), google.credential, std::move(host), owner_.settings().fixture, google.a, request));
  return {};
}

void Accounts::finish_adopt_prompted(Done::AdoptPrompted& done) {
  auto google = google_config(done.account);
  if (!google || !*google) {
    owner_.reply(done.request, Outcome(Err(Fault(Fault::Stale{}))));
    return;
  }
  const GoogleAccount g = std::move(**google);
  // One request waits per account; an earlier one gives way, answered.
  if (auto earlier = adoptions.requests.find(g.a); earlier != adoptions.requests.end() && earlier->second != done.request) {
    owner_.reply(earlier->second, Outcome(Err(Fault(Fault::Stale{}))));
  }
  adoptions.requests.insert_or_assign(g.a, done.request);
  std::string reason;
  if (done.outcome) {
    auto adopted = adopt_file_client(g, *done.outcome);
    if (adopted) {
      prove_adoption(g, *adopted, std::move(*done.outcome));
      return;
    }
    reason = std::move(adopted).error();
  } else {
    reason = std::move(done.outcome).error();
  }
  if (auto r = owner_.store().account_book().adoption_held(g.a, g.config_path, reason, orvel_core::time::now_ms()); !r)
    log::note("store: adoption not recorded", r.error());
  publish_account(g.a);
  adoption_answered(g.a);
}

Result<std::string, std::string> Accounts::adopt_file_client(const GoogleAccount& g,
                                                             const std::optional<SecretText>& grant) {
  if (g.needs_auth) return Err(std::string("signInNeeded"));
  // An attempt already trying with this file and client goes on with it.
  if (auto row = owner_.store().account_book().adoption(g.a); row && *row) {
    const auto& a = **row;
    if (a.state == "trying" && a.client && a.file == g.config_path) {
      auto client = owner_.store().account_book().google_client(*a.client);
      if (client && *client && (*client)->id == *a.client) return *a.client;
    }
  }
  auto text = adopt_read_config(g.config_path);
  if (!text) return Err(std::string("configUnreadable"));
  const SecretText config = std::move(*text);
  auto parsed = source_gmail::oauth::Config::parse(config.expose());
  if (!parsed || !source_gmail::oauth::well_formed(parsed->client_id)) return Err(std::string("configNotClient"));
  auto candidate = google::candidate(orvel_api::accounts::GoogleClientSource(
      orvel_api::accounts::GoogleClientSource::Parts{parsed->client_id, SecretText(std::string("x"))}));
  if (!candidate) return Err(std::string("configNotClient"));
  auto host = google::credential_host(g.api_base, owner_.settings().fixture);
  if (!host) return Err(std::string("noCredentialHost"));
  // Only whether it can be read counts here; the value is not kept.
  if (!grant) {
    if (auto read = read_quietly(owner_.profile(), g.credential, *host, owner_.settings().fixture); !read)
      return Err(std::move(read).error());
  }
  auto clients = owner_.store().account_book().google_clients();
  if (!clients) return Err(std::string("store"));
  std::optional<std::string> chosen;
  for (const auto& c : *clients)
    if (c.project == candidate->project && c.hint == candidate->hint) chosen = c.id;
  if (!chosen) {
    const std::string base = "Google project " + candidate->project;
    std::string name = base;
    for (int n = 2;; ++n) {
      auto taken = owner_.store().account_book().google_client(name);
      if (!taken || !*taken) break;
      name = base + " (" + std::to_string(n) + ")";
    }
    orvel_store::google_clients::StoredClient row;
    row.id = adoption_uuid();
    row.credential = adoption_uuid();
    row.name = std::move(name);
    row.hint = candidate->hint;
    row.project = candidate->project;
    row.host = *host;
    row.client_id = parsed->client_id;
    row.added_ms = orvel_core::time::now_ms();
    if (auto r = owner_.store().account_book().reserve_handle(row.credential, row.host, owner_.settings().fixture); !r)
      return Err(std::string("store"));
    const auto unreserve = [&] {
      if (auto r = owner_.store().account_book().forget_reservation(row.credential); !r)
        log::note("store: reservation kept", r.error());
    };
    // Written, then read back: a store that changed the text is no place for it.
    std::optional<std::string> failed = quietly([&]() -> std::optional<std::string> {
      auto item = secrets::open(owner_.profile(), row.credential, row.host, owner_.settings().fixture, false);
      if (!item) return word_of(item.error());
      if (auto put = (*item)->put(config.expose()); !put) return word_of(put.error());
      auto back = (*item)->get();
      if (!back) return word_of(back.error());
      if (back->expose() != config.expose()) return std::string("keychainError");
      return std::nullopt;
    });
    if (failed) {
      remove_quietly(owner_.profile(), row.credential, row.host, owner_.settings().fixture);
      unreserve();
      return Err(std::move(*failed));
    }
    auto inserted = owner_.store().account_book().add_google_client(row);
    if (!inserted || *inserted) {
      remove_quietly(owner_.profile(), row.credential, row.host, owner_.settings().fixture);
      unreserve();
      return Err(std::string("store"));
    }
    unreserve();
    chosen = row.id;
  }
  if (auto r = owner_.store().account_book().adoption_trying(g.a, g.config_path, *chosen, orvel_core::time::now_ms()); !r)
    return Err(std::string("store"));
  return *chosen;
}

void Accounts::prove_adoption(const GoogleAccount& g, const std::string& client, std::optional<SecretText> grant) {
  const auto roll_back = [&](std::string_view reason) {
    roll_back_adoption(g.a, g.config_path, client, reason);
    adoption_answered(g.a);
  };
  auto stored = owner_.store().account_book().google_client(client);
  if (!stored || !*stored || (*stored)->id != client) return roll_back("store");
  auto host = google::credential_host(g.api_base, owner_.settings().fixture);
  if (!host) return roll_back("noCredentialHost");
  auto client_text = read_quietly(owner_.profile(), (*stored)->credential, (*stored)->host, owner_.settings().fixture);
  if (!client_text) return roll_back("keychainWouldAsk");
  if (!grant) {
    auto read = read_quietly(owner_.profile(), g.credential, *host, owner_.settings().fixture);
    if (!read) return roll_back(read.error());
    grant = std::move(*read);
  }
  // A grant the endpoint rotates goes back to the account's own handle.
  std::shared_ptr<source_gmail::http::Vault> holder =
      google::PreRead::token(std::move(*grant), owner_.profile(), g.credential, *host, owner_.settings().fixture);
  const auto hold_waiting = [&](std::string_view why) {
    log::note("client adoption waits", why);
    if (auto r = owner_.store().account_book().adoption_held(g.a, g.config_path, "refreshWaits", orvel_core::time::now_ms()); !r)
      log::note("store: adoption not recorded", r.error());
    adoption_answered(g.a);
  };
  if (needs_.connectivity().network() == orvel_api::accounts::NetworkPath::Offline) return hold_waiting("offline");
  // Without the Gmail side's token request the proof cannot run yet; the
  // client stays for the next attempt.
  if (!adoptions.prover) return hold_waiting("no token request");
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return hold_waiting("no runtime");
  owner_.jobs().spawn(
      rt->executor(),
      [](google::GrantProver prove, SecretText client_text, std::shared_ptr<source_gmail::http::Vault> grant,
         std::optional<std::string> api_base, std::string account, std::string file,
         std::string client) -> asio::awaitable<Done> {
        // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
        auto proving = prove(std::move(client_text), std::move(grant), std::move(api_base));
        auto proved = co_await std::move(proving);
        co_return Done(Done::AdoptionProved{std::move(account), std::move(file), std::move(client), std::move(proved)});
      }(adoptions.prover, std::move(*client_text), std::move(holder), g.api_base, g.a, g.config_path, client));
}

void Accounts::finish_adoption(Done::AdoptionProved& done) {
  const std::int64_t now = orvel_core::time::now_ms();
  if (done.outcome) {
    auto moved = owner_.store().account_book().adoption_done(done.account, done.file, done.client, now);
    if (!moved) {
      log::note("store: adoption not finished", moved.error());
    } else if (!*moved) {
      roll_back_adoption(done.account, done.file, done.client, "accountChanged");
    }
  } else if (adopt_waits(done.outcome.error())) {
    log::note("client adoption waits for the next start", done.outcome.error());
    if (auto r = owner_.store().account_book().adoption_held(done.account, done.file, "refreshWaits", now); !r)
      log::note("store: adoption not recorded", r.error());
  } else {
    const Fault& f = done.outcome.error();
    std::string reason = "refreshFailed";
    if (std::holds_alternative<Fault::Provider>(f.v)) {
      reason = std::string(google::client_trouble(f).value_or("refreshFailed"));
    } else if (std::holds_alternative<Fault::AuthRequired>(f.v)) {
      reason = "signInNeeded";
    } else if (std::holds_alternative<Fault::Credentials>(f.v)) {
      reason = "keychainError";
    }
    log::note("client adoption rolled back", f);
    roll_back_adoption(done.account, done.file, done.client, reason);
  }
  publish_account(done.account);
  adoption_answered(done.account);
  if (auto r = owner_.changed({done.account}, {}, Changed{.directory = true}); !r)
    log::note("change not announced", r.error());
}

void Accounts::roll_back_adoption(const std::string& account, const std::string& file, const std::string& client,
                                  std::string_view reason) {
  auto needed = owner_.store().account_book().client_needed(account, client);
  // Kept unless surely unused: another account may adopt or sign in with it.
  if (needed && !*needed) {
    auto stored = owner_.store().account_book().google_client(client);
    if (stored && *stored && (*stored)->id == client) {
      remove_quietly(owner_.profile(), (*stored)->credential, (*stored)->host, owner_.settings().fixture);
      if (auto r = owner_.store().account_book().forget_client_row(client); !r) log::note("store: client not removed", r.error());
    }
  }
  if (auto r = owner_.store().account_book().adoption_held(account, file, reason, orvel_core::time::now_ms()); !r)
    log::note("store: adoption not recorded", r.error());
}

void Accounts::adoption_answered(const std::string& account) {
  auto waiting = adoptions.requests.extract(account);
  if (waiting.empty()) return;
  const std::uint64_t request = waiting.mapped();
  auto row = owner_.store().account_book().adoption(account);
  if (!row || !*row) {
    owner_.reply(request, Outcome(Err(Fault(Fault::Stale{}))));
    return;
  }
  if ((*row)->state == "done") {
    owner_.reply(request, Outcome(Answer(Answer::Configured{})));
  } else if ((*row)->state == "trying") {
    adoptions.requests.insert(std::move(waiting));
  } else {
    owner_.reply(request, Outcome(Err(adopt_held_fault((*row)->reason))));
  }
}

}  // namespace orvel_engine::worker
