// The stored Google clients that fit an address being set up: external
// clients always; a client internal to an organisation whose domain is not
// known yet when one of its accounts shares the address's domain; a client
// of a known domain only for that domain.

#include "orvel_engine/worker/accounts/client_fits.hpp"

#include <algorithm>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_engine::worker {

namespace google_clients {

std::optional<std::string> domain_of(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  // Trailing dots go, and white space with them, so that a rest of only
  // spaces and dots gives none.
  std::string_view rest = orvel_text::trim_white_space(address.substr(at + 1));
  while (!rest.empty() && rest.back() == '.') rest = orvel_text::trim_white_space_end(rest.substr(0, rest.size() - 1));
  if (rest.empty()) return std::nullopt;
  return orvel_text::ascii_lower(rest);
}

}  // namespace google_clients

namespace client_fits_detail {

// Stored for an internal client whose domain is not known yet.
constexpr std::string_view kUnknownDomain = "*";

}  // namespace client_fits_detail

std::vector<orvel_api::accounts::ClientFit> Accounts::client_fits(std::string_view address) {
  std::vector<orvel_api::accounts::ClientFit> out;
  const auto domain = google_clients::domain_of(address);
  auto clients = owner_.store().account_book().google_clients();
  if (!clients) return out;
  for (const auto& c : *clients) {
    bool fits = false;
    if (!c.domain) {
      fits = true;
    } else if (*c.domain == client_fits_detail::kUnknownDomain) {
      // The organisation shows only through the accounts already on it.
      auto addresses = owner_.store().account_book().client_addresses(c.id);
      if (addresses)
        fits = std::ranges::any_of(*addresses, [&](const auto& a) { return google_clients::domain_of(a) == domain; });
    } else {
      fits = domain && *c.domain == *domain;
    }
    if (fits) out.push_back({public_client(c), c.domain.has_value()});
  }
  std::ranges::stable_partition(out, [](const auto& f) { return f.internal; });
  return out;
}

}  // namespace orvel_engine::worker
