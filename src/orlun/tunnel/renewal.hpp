#pragma once

// The certificate renewal of a running tunnel: a detached task that asks the
// service for the tunnel's certificate at once, then every 12 hours while at
// least 30 days of it remain and every minute once fewer do. A certificate
// that differs from the one in force is checked against the tunnel's key,
// put into the acceptor slot for new connections, saved to the tunnel files
// when a profile is given, and announced as CertificateRenewed. Failed
// checks are dropped until the next one; nothing goes to the status. The
// task ends, only while it waits, when the stop signal changes or its sender
// is gone.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orlun/api.hpp"
#include "orlun/identity.hpp"
#include "orlun/storage.hpp"
#include "orlun/tunnel/acceptor.hpp"
#include "orlun/tunnel/status.hpp"
#include "orvel_core/task/watch.hpp"

namespace orlun::tunnel {

// Below this remaining validity the certificate is checked every minute.
inline constexpr std::chrono::seconds kRenewalWindow{2'592'000};
inline constexpr std::chrono::seconds kLongWait{43'200};
inline constexpr std::chrono::seconds kShortWait{60};

// The wait before the next check for a certificate that expires at
// `expiry`: the long one when it reads, lies ahead and more than the window
// less one second remains in whole seconds; else the short one.
std::chrono::seconds renewal_wait(std::string_view expiry, std::chrono::system_clock::time_point now);

// The tunnel files and the profile renewals are saved under.
using RenewalStorage = std::optional<std::pair<storage::Storage, std::string>>;

boost::asio::awaitable<void> refresh_certificate(api::Api api, identity::Identity identity, RenewalStorage storage,
                                                 std::shared_ptr<AcceptorSlot> acceptor,
                                                 orvel_core::task::WatchReceiver<bool> stop, EventSender events);

}  // namespace orlun::tunnel
