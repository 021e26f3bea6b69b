#include "orvel_server/pairing.hpp"

#include <algorithm>

#include "orvel_mesh/identity.hpp"
#include "orvel_server/secrets.hpp"

namespace orvel_server::pairing {

namespace {

bool live_at(const Live& entry, Instant now) {
  const auto elapsed = now > entry.at ? now - entry.at : Instant::duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kLifetime;
}

}  // namespace

Issued Pairing::issue(Instant now, auth::Basis basis, bool setup) {
  auto bytes = secrets::random_bytes(16);
  std::string code = bytes ? orvel_mesh::identity::base64url(*bytes) : std::string();
  if (setup && !code.empty()) basis.setup = setup_mark(code);  // outside the lock
  std::lock_guard lock(mu_);
  std::erase_if(live_, [&](const Live& e) { return !live_at(e, now); });
  if (code.empty()) return {};
  while (live_.size() > kMostLive - 1) live_.pop_front();
  live_.push_back(Live{code, std::move(basis), now});
  return {std::move(code), 300};
}

bool Pairing::known(std::string_view code, Instant now) const {
  if (!well_formed(code)) return false;
  std::lock_guard lock(mu_);
  return std::any_of(live_.begin(), live_.end(), [&](const Live& e) { return e.code == code && live_at(e, now); });
}

std::optional<auth::Basis> Pairing::redeem(std::string_view code, Instant now) {
  if (!well_formed(code)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = std::find_if(live_.begin(), live_.end(), [&](const Live& e) { return e.code == code; });
  if (it == live_.end()) return std::nullopt;
  Live taken = std::move(*it);
  live_.erase(it);
  if (!live_at(taken, now)) return std::nullopt;
  return std::move(taken.basis);
}

void Pairing::forget(const std::vector<std::string>& device_ids) {
  std::lock_guard lock(mu_);
  std::erase_if(live_, [&](const Live& e) {
    return e.basis.by && std::find(device_ids.begin(), device_ids.end(), *e.basis.by) != device_ids.end();
  });
}

void Pairing::clear() {
  std::lock_guard lock(mu_);
  live_.clear();
}

std::size_t Pairing::held() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

bool well_formed(std::string_view text) {
  return text.size() == 22 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::string setup_mark(std::string_view code) { return secrets::hex(secrets::sha256(code)); }

std::vector<std::string> urls(std::uint16_t port, std::optional<std::string_view> tunnel,
                              const std::vector<std::string>& allowed_hosts, std::string_view code) {
  std::vector<std::string> out;
  if (tunnel) {
    std::string_view host = *tunnel;
    if (host.starts_with("https://")) host.remove_prefix(8);
    else if (host.starts_with("http://")) host.remove_prefix(7);
    while (host.ends_with('/')) host.remove_suffix(1);
    if (!host.empty()) out.push_back("https://" + std::string(host) + "/auth/connect/" + std::string(code));
  }
  for (const std::string& host : allowed_hosts) out.push_back("https://" + host + "/auth/connect/" + std::string(code));
  if (out.empty()) out.push_back("http://127.0.0.1:" + std::to_string(port) + "/auth/connect/" + std::string(code));
  return out;
}

}  // namespace orvel_server::pairing
