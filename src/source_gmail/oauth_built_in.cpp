// The build's settings of the Google client. This is the one file compiled
// with them, so that changing a setting rebuilds nothing else.

#include "source_gmail/oauth.hpp"

#ifndef ORVEL_GOOGLE_CLIENT_ID
#define ORVEL_GOOGLE_CLIENT_ID ""
#endif
#ifndef ORVEL_GOOGLE_CLIENT_SECRET
#define ORVEL_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef ORVEL_GOOGLE_CLIENT_ID_SUFFIX
#define ORVEL_GOOGLE_CLIENT_ID_SUFFIX ".apps.googleusercontent.com"
#endif

namespace source_gmail::oauth::settings {

std::string_view built_in_client_id() noexcept { return ORVEL_GOOGLE_CLIENT_ID; }
std::string_view built_in_client_secret() noexcept { return ORVEL_GOOGLE_CLIENT_SECRET; }
std::string_view client_id_suffix() noexcept { return ORVEL_GOOGLE_CLIENT_ID_SUFFIX; }

}  // namespace source_gmail::oauth::settings
