#pragma once

// Whether a message's one-click unsubscribe fields are covered by a DKIM
// signature that the account's own provider reported as passing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace source_imap {

// The header bytes the decision reads.
inline constexpr std::size_t kOneClickHeaderLimit = 262144;

// The source's test of whose Authentication-Results field to believe: a
// service under the provider's registrable domain, or, for a test fixture on
// this machine, the server itself.
struct OneClickTrust {
  std::optional<std::string> trusted_domain;
  bool loopback_fixture = false;
  std::string host;

  bool operator()(std::string_view authserv_id) const;
};

// The signing domain covering List-Unsubscribe and List-Unsubscribe-Post in
// the first kOneClickHeaderLimit bytes of `header`; none otherwise.
std::optional<std::string> one_click_domain(std::string_view header, const OneClickTrust& trust);

}  // namespace source_imap
