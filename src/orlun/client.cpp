#include "orlun/client.hpp"

#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "orlun/diag.hpp"
#include "orlun/paths.hpp"
#include "orlun/provision.hpp"
#include "orlun/tls.hpp"
#include "orvel_core/task/select.hpp"

namespace orlun::client {

namespace pa = protocol::api;
using error::Error;
using identity::Identity;
using identity::PendingIdentity;

namespace {

constexpr auto kPollInterval = std::chrono::seconds(2);

std::string quoted_profile(std::string_view profile) { return "profile '" + std::string(profile) + "'"; }

Identity with_certificate(Identity base, const pa::CertificateState::Ready& ready) {
  base.certificate = ready.certificate;
  base.chain = ready.chain;
  base.certificate_expiry = ready.expiry;
  return base;
}

// Days since 1970-01-01 of a Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Exactly `n` digits at `pos`, moving past them.
std::optional<unsigned> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The executor the tunnel's tasks are spawned on: under a task's own strand,
// the runtime's, so that they run beside the caller instead of on its strand.
boost::asio::any_io_executor shared_executor(boost::asio::any_io_executor ex) {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* strand = ex.target<Strand>()) return strand->get_inner_executor();
  return ex;
}

}  // namespace

std::optional<Instant> read_expiry(std::string_view s) {
  std::size_t pos = 0;
  const auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  const auto month = digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  const auto day = digits(s, pos, 2);
  if (!day) return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  const auto hour = digits(s, pos, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  const auto minute = digits(s, pos, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  const auto second = digits(s, pos, 2);
  if (!second) return std::nullopt;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  const std::string_view rest = s.substr(pos);
  if (!rest.empty() && rest != "Z" && rest != "+00:00") return std::nullopt;
  if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  const unsigned sec = *second == 60 ? 59 : *second;
  const std::int64_t seconds =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + static_cast<std::int64_t>(sec);
  return Instant{seconds, nanos};
}

Instant instant_of(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return Instant{s, static_cast<std::uint32_t>(rem)};
}

bool expired(std::string_view expiry, std::chrono::system_clock::time_point now) {
  const auto at = read_expiry(expiry);
  return !at || *at <= instant_of(now);
}

bool expired(std::string_view expiry) { return expired(expiry, std::chrono::system_clock::now()); }

Client Client::make(Options options) {
  std::string base = options.api_url ? std::move(*options.api_url) : std::string(kDefaultApiUrl);
  tls::Trust trust(tls::roots(options.ca_certificates));
  api::Api api = api::Api::with_trust(std::move(base), std::move(trust));
  storage::Storage files = options.data_dir ? storage::Storage(std::move(*options.data_dir))
                                            : storage::Storage::default_root();
  return Client(std::move(api), std::move(files));
}

Result<std::optional<Identity>> Client::get(std::string_view profile) const { return storage_.load(profile); }

boost::asio::awaitable<Result<tunnel::Tunnel>> Client::connect(std::string profile,
                                                               protocol::routes::RouteMap routes) const {
  auto saved = storage_.load(profile);
  if (!saved) co_return orvel_core::Err(std::move(saved).error());
  if (!*saved) co_return orvel_core::Err(Error(Error::Other{quoted_profile(profile) + " has no tunnel"}));
  const boost::asio::any_io_executor runtime = shared_executor(co_await boost::asio::this_coro::executor);
  tunnel::RenewalStorage kept(std::in_place, storage_, profile);
  co_return tunnel::Tunnel::start(runtime, api_, std::move(**saved), std::move(routes), std::move(kept));
}

boost::asio::awaitable<Result<Identity>> Client::ensure(std::string profile) const {
  auto saved = storage_.load(profile);
  if (!saved) co_return orvel_core::Err(std::move(saved).error());
  if (!*saved) co_return co_await create(std::move(profile));
  Identity stored = std::move(**saved);

  auto checked = co_await api_.certificate(stored.id, stored.token);
  if (!checked) {
    Error e = std::move(checked).error();
    if (e.is_transient() && !expired(stored.certificate_expiry)) {
      diag::event(diag::Level::Warning, "could not check the certificate; using the saved one",
                  {{"error", e.text()}});
      co_return stored;
    }
    co_return orvel_core::Err(std::move(e));
  }
  const auto& state = checked->state.v;
  if (const auto* ready = std::get_if<pa::CertificateState::Ready>(&state)) {
    if (ready->certificate == stored.certificate) co_return stored;
    Identity renewed = with_certificate(std::move(stored), *ready);
    if (auto saved_now = storage_.save(profile, renewed); !saved_now)
      co_return orvel_core::Err(std::move(saved_now).error());
    co_return renewed;
  }
  if (std::holds_alternative<pa::CertificateState::Failed>(state)) {
    co_return co_await provision(std::move(profile), std::move(stored.id), std::move(stored.hostname),
                                 std::move(stored.token));
  }
  // Still being worked on: the saved certificate stays in use meanwhile.
  co_return stored;
}

boost::asio::awaitable<Result<Identity>> Client::create(std::string profile) const {
  auto saved = storage_.load(profile);
  if (!saved) co_return orvel_core::Err(std::move(saved).error());
  if (*saved) co_return orvel_core::Err(Error(Error::Other{quoted_profile(profile) + " already has a tunnel"}));
  auto pending = storage_.load_pending(profile);
  if (!pending) co_return orvel_core::Err(std::move(pending).error());
  if (*pending) co_return co_await complete(std::move(profile), std::move(**pending));

  auto created = co_await api_.create();
  if (!created) co_return orvel_core::Err(std::move(created).error());
  std::string token(created->token.expose());
  co_return co_await provision(std::move(profile), std::move(created->tunnel.id), std::move(created->tunnel.hostname),
                               std::move(token));
}

boost::asio::awaitable<Result<Identity>> Client::provision(std::string profile, std::string id, std::string hostname,
                                                           std::string token) const {
  auto made = provision::generate(hostname);
  if (!made) co_return orvel_core::Err(std::move(made).error());
  PendingIdentity pending{std::move(id), std::move(hostname), std::move(token), std::move(made->private_key),
                          std::move(made->csr)};
  // Kept before anything that depends on the new key is sent, so that a road
  // stopped from here on resumes with this key instead of a second tunnel.
  if (auto kept = storage_.save_pending(profile, pending); !kept) co_return orvel_core::Err(std::move(kept).error());
  co_return co_await complete(std::move(profile), std::move(pending));
}

boost::asio::awaitable<Result<Identity>> Client::complete(std::string profile, PendingIdentity pending) const {
  {
    auto bound = co_await api_.bind_certificate(pending.id, pending.token, pending.csr);
    if (!bound) {
      Error e = std::move(bound).error();
      const auto* api_error = std::get_if<Error::Api>(&e.v());
      // An earlier binding of this tunnel is still being worked on.
      if (!api_error || api_error->tag != "CertificateInProgressError") co_return orvel_core::Err(std::move(e));
    }
  }
  for (;;) {
    auto polled = co_await api_.certificate(pending.id, pending.token);
    if (!polled) co_return orvel_core::Err(std::move(polled).error());
    const auto& state = polled->state.v;
    if (const auto* ready = std::get_if<pa::CertificateState::Ready>(&state)) {
      Identity complete{pending.id,          pending.hostname, pending.token, pending.private_key,
                        ready->certificate, ready->chain,     ready->expiry};
      if (auto saved = storage_.save(profile, complete); !saved) co_return orvel_core::Err(std::move(saved).error());
      co_return complete;
    }
    if (const auto* failed = std::get_if<pa::CertificateState::Failed>(&state))
      co_return orvel_core::Err(Error(Error::Certificate{failed->reason}));
    const orvel_core::task::Clock::duration pause = kPollInterval;
    co_await orvel_core::task::sleep(pause);
  }
}

}  // namespace orlun::client
