#pragma once

// The pairing offers: this computer's two windows (the look window, in
// which the app's polling asks the person's other tailnet computers for
// their offers, and the offer window, in which they may ask this one), the
// tailnet peers that may hear the offer, the offers found on other
// computers, the pairings under way and the invitation codes that came
// through a pairing. Nothing of it is stored; a restart starts empty.
//
// One plain lock, held for short sections only and never together with the
// mesh state's lock; every access sweeps out what has expired first. Any
// thread; the refresh and scan tasks run on the service's task runtime.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_api/mesh_pairing.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_server/mesh/join/pairing.hpp"
#include "orvel_server/mesh/join/refusal.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::join {

inline constexpr std::chrono::seconds kWindowOpen{60};
inline constexpr std::chrono::seconds kTailnetEvery{15};  // the refresh task's reread of the tailnet
inline constexpr std::chrono::seconds kScanGap{3};        // a scan starts when the last is older
inline constexpr std::chrono::seconds kFoundFor{20};      // a found offer unseen this long is dropped
inline constexpr std::chrono::seconds kCodesFor{1800};    // a received invitation code is remembered

// Which window: the look window, or the offer window.
enum class Window : std::uint8_t { Look = 0, Offer = 1 };

// An offer found on another computer.
struct Found {
  std::string name;
  Instant seen;                            // its last answer
  boost::asio::ip::tcp::endpoint address;  // where it answered
  orvel_mesh::identity::PublicKey key;     // the key it proved
};

// An invitation code that reached this computer through a pairing.
struct Received {
  std::string pairing;
  Instant at;
};

// Where the tailnet tool is looked for: each path that exists, in order,
// then the name on the search path.
struct TailnetTools {
  std::vector<std::string> paths{"/usr/bin/tailscale", "/usr/local/bin/tailscale", "/snap/bin/tailscale"};
  std::string fallback = "tailscale";
};

class Offers {
 public:
  struct State {
    std::array<std::optional<Instant>, 2> windows;  // by `Window`
    std::optional<std::vector<boost::asio::ip::address_v4>> hearers;  // none: no tailnet facts
    std::optional<Instant> scanned_at;
    std::map<std::string, Found> found;   // by offer id
    std::map<std::string, Pair> pairs;    // by this computer's pairing id
    std::map<std::string, Received> codes;  // by invitation code
    bool refreshing = false;
    Instant now;  // read once by the sweep of this hold

    bool is_open(Window w) const { return windows[static_cast<int>(w)] && *windows[static_cast<int>(w)] > now; }
    bool open() const { return is_open(Window::Look) || is_open(Window::Offer); }
  };

  // The state under the lock, swept: waiting pairings past their deadline
  // (and incoming ones while the offer window is closed) expire, ended ones
  // past their keeping time go, and so do old offers and codes.
  class Held {
   public:
    State* operator->() { return state_; }
    State& operator*() { return *state_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class Offers;
    Held(std::unique_lock<std::mutex> lock, State& state) : lock_(std::move(lock)), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    State* state_;
  };

  Held lock();

  bool open();
  bool offering();
  // The offer window is open and `from` is an IPv4 address among the
  // hearers.
  bool may_hear(const boost::asio::ip::address& from);
  // Whether an invitation code came through a pairing this computer's
  // person has not confirmed (or that is gone); false for other codes.
  bool unconfirmed(std::string_view code);

  // The monotonic clock of this table, read by each sweep; tests move it.
  void set_clock(std::function<Instant()> clock);
  TailnetTools tools() const;
  void set_tools(TailnetTools tools);

 private:
  Instant now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  mutable std::mutex mutex_;
  State state_;
  std::function<Instant()> clock_;
  TailnetTools tools_;
};

// 16 bytes from the system's random source as unpadded base64url; none when
// it fails.
std::optional<std::string> random_id();
// 32 bytes from the system's random source; none when it fails.
std::optional<orvel_mesh::identity::Nonce> random_nonce();

// Opens a window for a minute from now (again within the minute moves its
// end on) or closes it; gives the seconds until it closes. Opening needs a
// usable mesh: 409 with the reason's word otherwise. The refresh task is
// started with the first window opened while none runs.
orvel_core::Result<std::uint64_t, Refusal> offering(const std::shared_ptr<Core>& core, Window which, bool open);

// The app's list of offers and pairings, each in ascending id order; while
// a window is open, asking starts a scan of the tailnet peers at most once
// every four seconds.
orvel_api::mesh::Offers offers(const std::shared_ptr<Core>& core);

// The tailnet facts as the first tool that gives any tells them; none when
// none does. Blocking.
std::optional<std::vector<boost::asio::ip::address_v4>> tailnet_peers(const TailnetTools& tools);

// Asks every hearer for its offer, all at once, and ends when every probe
// has.
boost::asio::awaitable<void> scan(std::shared_ptr<Core> core);

// Asks the IPv4 address on the offer ports, in order, whether a computer
// there offers pairing; the first that does, and is neither this computer
// nor one of its mesh, is recorded under its key's offer id.
inline constexpr std::array<std::uint16_t, 4> kOfferPorts{49741, 49742, 49743, 49744};
boost::asio::awaitable<void> find(std::shared_ptr<Core> core, boost::asio::ip::address_v4 address,
                                  std::span<const std::uint16_t> ports = kOfferPorts);

// GET /mesh/v1/offer of one socket address, pinned to nothing: the offered
// name and the key the server proved, or none.
struct Probed {
  std::string name;
  orvel_mesh::identity::PublicKey key;
};
boost::asio::awaitable<std::optional<Probed>> probe(boost::asio::ip::tcp::endpoint at);

}  // namespace orvel_server::mesh::join
