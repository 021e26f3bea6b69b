#pragma once

// Google sign-ins while they run and after they end: the owner's pending
// sign-ins (each kept under the id of the request that started it, with the
// one-shot senders that reach its task), the process-wide map of finished
// sign-ins held for the person's decision because another Google address
// signed in than expected, and the browser sign-in itself, which the OAuth
// client side supplies (tests give their own). Secrets (pasted addresses,
// grants) travel only in SecretText and are wiped wherever they are dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/accounts_signin.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/provider.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_source/records.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "source_gmail/oauth.hpp"

namespace orvel_engine::worker {
class ProbeGmail;  // jobs/gmail_probe.hpp
}

namespace orvel_engine::worker::google {

using Clock = std::chrono::steady_clock;

// What a browser sign-in brings back when Google signed someone in.
struct SignedIn {
  std::string address;  // the Google address that signed in
  orvel_source::Discovery discovery;
  std::vector<orvel_source::SendAs> send_as;
  orvel_core::SecretText secret;  // the grant
  bool read_only = false;         // the person granted reading only
};

// What one sign-in task is started with. `redirect` brings a pasted
// redirected address; a value on `stop` (or its sender's end) asks it to end.
struct SignInStart {
  std::uint64_t request = 0;
  orvel_api::accounts::GoogleInput input;
  std::optional<orvel_core::task::OneshotReceiver<orvel_core::SecretText>> redirect;
  orvel_core::task::OneshotReceiver<bool> stop;
  source_gmail::oauth::ClientConfig client;  // the OAuth client to sign in with
  std::optional<std::string> login_hint;     // the address Google is told to expect
  std::string account;                       // the id the account is read under
  bool modify = false;                       // the write grant is asked about
  bool tracing = false;                      // token answers go to the diagnostic trace
  // The owner's push queue, which carries the authorization address to the
  // host, and the broadcast that tells clients the code has come.
  std::optional<orvel_core::task::Sender<Push>> push;
  std::optional<orvel_core::task::BroadcastSender<orvel_api::accounts::SignInProgress>> progress;
  // One sign-in at a time holds the loopback port; a stopped one that still
  // answers late browsers lets go when the turn moves past `turn`, the value
  // it had when this sign-in started.
  std::shared_ptr<orvel_core::task::Semaphore> sign_in_lock;
  std::uint64_t turn = 0;
  std::optional<orvel_core::task::WatchReceiver<std::uint64_t>> sign_in_turn;
};

// The browser sign-in with Google's OAuth endpoints, run as a background
// task; it never touches the worker.
using SignInFlow =
    std::function<boost::asio::awaitable<orvel_core::Result<SignedIn, orvel_api::fault::Fault>>(SignInStart)>;

// The sign-in with Google's own endpoints: the authorization address goes to
// the host through the push queue, the browser returns to the loopback
// listener (or the person pastes where it went), and the code is exchanged
// and the account read through the Gmail API.
SignInFlow browser_sign_in();

// Where a sign-in task leaves what it brought back, for the owner to take
// when the task's end comes back to it.
using SignInSlot = orvel_core::task::Guarded<std::optional<SignedIn>>;

// A sign-in that has not ended yet. Owner thread only.
struct Pending {
  std::optional<orvel_core::task::OneshotSender<orvel_core::SecretText>> redirect;
  std::optional<orvel_core::task::OneshotSender<bool>> stop;
  std::optional<orvel_core::task::AbortHandle> task;
  std::shared_ptr<SignInSlot> slot = std::make_shared<SignInSlot>();
  orvel_api::accounts::GoogleInput input;
  std::optional<std::string> account;  // the stored account it signs in again
  // The address the person asked for when no stored account gave it.
  std::optional<std::string> asked;
  // The stored account's credential handle at the start; none for a new one.
  std::optional<std::string> credential;
  bool save = false;
};

// A finished sign-in as another address than asked, waiting for KeepSignIn
// or CancelGoogle.
struct Held {
  orvel_api::accounts::GoogleInput input;
  orvel_source::Discovery discovery;
  std::vector<orvel_source::SendAs> send_as;
  orvel_core::SecretText secret;
  bool flag = false;  // passed on when it is saved
  bool read_only = false;
  Clock::time_point at;
};

// A held sign-in counts for less than this long.
inline constexpr std::chrono::seconds kHeldLife{600};

// The process-wide held sign-ins, under their lock.
void hold(std::uint64_t number, Held held);
// The held sign-in of `number`, taken out, when it was held for less than
// 600 s at `now`; an older one is dropped and counts as absent.
std::optional<Held> take_held(std::uint64_t number, Clock::time_point now = Clock::now());

// The address a Google sign-in suggests when it is given none: the last
// Google address an online discovery found, with the time it was found.
struct GoogleHint {
  Clock::time_point at;
  std::string address;
};

// The process-wide hint, replaced whole by each online discovery that finds
// Google and never cleared; discovery jobs write it, sign-ins read it.
extern orvel_core::task::Guarded<std::optional<GoogleHint>> GOOGLE_HINT;

// The hint is offered for this long after it was stored.
inline constexpr std::chrono::seconds kHintLife{600};

// Stores `address` as the hint, found at `now`; the earlier one goes.
void keep_google_hint(std::string address, Clock::time_point now = Clock::now());
// The hinted address while it is younger than 600 s at `now`; none after.
std::optional<std::string> google_hint(Clock::time_point now = Clock::now());

// Whether two addresses name the same Gmail mailbox: ASCII case never
// counts, and for gmail.com (googlemail.com is the same) neither do dots
// nor a "+" suffix in the local part.
bool same_mailbox(std::string_view a, std::string_view b);

// Calls of the account's Gmail API client, run as background tasks: the
// Gmail calls a quota probe makes on the account's client, and whether one
// message carries Gmail's star.
using ProbeOpener = std::function<std::shared_ptr<ProbeGmail>(orvel_store::google::GoogleAccount)>;
using StarReader = std::function<boost::asio::awaitable<orvel_core::Result<bool, orvel_api::fault::Fault>>(
    orvel_store::google::GoogleAccount, std::string)>;
// Asks Google's revoke endpoint (at `api_base`, none: Google itself) to
// revoke an old grant; success also when Google no longer knows it.
using GrantRevoker = std::function<boost::asio::awaitable<orvel_core::Result<void, orvel_api::fault::Fault>>(
    orvel_core::SecretText grant, std::optional<std::string> api_base)>;

// The owner's sign-in bookkeeping.
class SignIns {
 public:
  std::map<std::uint64_t, Pending>& pending() { return pending_; }
  const std::map<std::uint64_t, Pending>& pending() const { return pending_; }
  // Takes the pending sign-in of `request` out; none when there is none.
  std::optional<Pending> take(std::uint64_t request) {
    auto it = pending_.find(request);
    if (it == pending_.end()) return std::nullopt;
    Pending out = std::move(it->second);
    pending_.erase(it);
    return out;
  }

  // The browser sign-in; none until the OAuth client side gives one.
  SignInFlow flow;
  // The Gmail API calls; none until the Gmail API client gives them.
  ProbeOpener prober;
  StarReader star_reader;
  GrantRevoker revoker;
  // The loopback port's lock, and the count of sign-ins started, raised by
  // one at every start.
  std::shared_ptr<orvel_core::task::Semaphore> sign_in_lock = std::make_shared<orvel_core::task::Semaphore>(1);
  orvel_core::task::WatchSender<std::uint64_t> sign_in_turn = orvel_core::task::watch<std::uint64_t>(0).first;
  // The accounts whose old grant is being revoked, by request id.
  std::map<std::uint64_t, std::string> revocations;

 private:
  std::map<std::uint64_t, Pending> pending_;
};

// The domain of an address: after the last "@", trimmed, without trailing
// dots, in lower case; none without "@" or when nothing is left.
std::optional<std::string> domain_of(std::string_view address);

// The request ids, in ascending order, of the pending sign-ins for the
// account named `name` (compared byte for byte).
std::vector<std::uint64_t> pending_of(const std::map<std::uint64_t, Pending>& pending, std::string_view name);

// Ends a pending sign-in: the stop signal when it still listens, else its
// task is aborted.
void stop(Pending& pending);

}  // namespace orvel_engine::worker::google
