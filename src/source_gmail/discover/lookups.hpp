#pragma once

// The two DNS questions discovery asks about a mail domain: its mail
// exchangers (to recognise a provider behind a custom domain) and its mail
// service records (RFC 6186), ordered as RFC 2782 prescribes. The resolver
// is shared by the lookups of one discovery run.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/provider.hpp"
#include "orvel_core/result.hpp"
#include "source_gmail/discover/dns/resolver.hpp"
#include "source_gmail/discover/fail.hpp"

namespace source_gmail::discover {

using orvel_api::provider::ServerSetting;

// One usable SRV record while the order is being made.
struct Candidate {
  std::string host;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
};

// The exchange names of the domain's MX records, best preference first
// (equal preferences by name); Absent when the answer holds none.
boost::asio::awaitable<orvel_core::Result<std::vector<std::string>, Fail>> lookup_mx(
    std::shared_ptr<dns::Resolver> resolver, std::string domain);

// The servers of a service name ("_imaps._tcp." + domain) with the given
// security, in RFC 2782 order; records with port 0 or an unusable target
// are left out, so the list may be empty.
boost::asio::awaitable<orvel_core::Result<std::vector<ServerSetting>, Fail>> lookup_srv(
    std::shared_ptr<dns::Resolver> resolver, std::string name, orvel_api::provider::Security security);

// Which of the remaining candidates (at least one) comes next, by weight,
// for the random number r.
std::size_t weighted_index(std::span<const Candidate> candidates, std::uint64_t r);

// The order lookup_srv gives, with the random numbers drawn from `draw`.
std::vector<Candidate> srv_order(std::vector<Candidate> candidates, std::uint64_t (*draw)());

}  // namespace source_gmail::discover
