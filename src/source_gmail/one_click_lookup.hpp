#pragma once

// The one-click gate with a stand-in for the system resolver, so that tests
// can say what a name resolves to. The program uses one_click_gate alone.

#include "source_gmail/http/public_only.hpp"
#include "source_gmail/one_click.hpp"

namespace source_gmail::http {

// one_click_gate, with `lookup` run on the blocking pool in place of the
// system resolver.
boost::asio::awaitable<orvel_core::Result<GatePass, orvel_source::SourceError>> one_click_gate(
    std::string url, bool allow_loopback, PublicOnly::Lookup lookup);

}  // namespace source_gmail::http
