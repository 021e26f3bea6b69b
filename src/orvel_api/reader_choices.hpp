#pragma once

// Two small choices that clients put into engine commands: which side of a
// draft in conflict with the provider's copy to keep, and by which means to
// leave a mailing list. Only ever read: as the value's name, or as an object
// whose one member is that name with null.

#include <cstdint>

#include <boost/describe/enum.hpp>

namespace orvel_api::reader {

// Keep the profile's version of the draft and save it to the provider again.
enum class DraftKeep : uint8_t { Local };
BOOST_DESCRIBE_ENUM(DraftKeep, Local)

// The JSON names; the texts recorded for a done unsubscription ("oneClick",
// "mail", "agent") are not among them.
enum class UnsubscribeHow : uint8_t { OneClick, Mail, Agent };
BOOST_DESCRIBE_ENUM(UnsubscribeHow, OneClick, Mail, Agent)

}  // namespace orvel_api::reader
