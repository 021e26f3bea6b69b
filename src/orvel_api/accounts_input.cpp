#include "orvel_api/accounts_input.hpp"

namespace orvel_api::accounts {

bool local_only(const ImapInput& in) noexcept { return in.test_ca.has_value() || in.fixture_secret_file; }

bool local_only(const AccountInput& in) noexcept {
  struct Visit {
    bool operator()(const AccountInput::Imap& a) const noexcept { return local_only(a.value); }
    bool operator()(const AccountInput::ImapWithIdentity& a) const noexcept { return local_only(a.connection); }
    bool operator()(const AccountInput::Google&) const noexcept { return true; }
    bool operator()(const AccountInput::GoogleClient&) const noexcept { return false; }
    bool operator()(const AccountInput::Microsoft& a) const noexcept { return a.value.test_ca.has_value(); }
  };
  return std::visit(Visit{}, in.v);
}

}  // namespace orvel_api::accounts
