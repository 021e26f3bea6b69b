#pragma once

// What a delivered message's header says of the domain it was sent through:
// its Return-Path, Sender and DKIM signature domains against the domain of
// the address it claims to be from. Pure; any thread.

#include <string>
#include <string_view>

namespace orvel_source {

// "return_path=… sender=… dkim=… via=…" for the raw message `raw` (its header
// section: up to the first blank line, or all of it) and the From address
// `from`: the Return-Path as "none", "same-domain" or "@DOMAIN", the Sender
// as "none" or "@DOMAIN", the first DKIM signature's d= as "none" or
// "d=DOMAIN", and "via" the other domain it went through ("@DOMAIN", or "no").
// Never fails; linear in the bytes read.
std::string sending_domain_facts(std::string_view raw, std::string_view from);

}  // namespace orvel_source
