// The build's settings of Microsoft sign-in. This is the one file compiled
// with them, so that changing a setting rebuilds nothing else.

#include "source_gmail/microsoft.hpp"

#ifndef ORVEL_MICROSOFT_APP
#define ORVEL_MICROSOFT_APP ""
#endif
#ifndef ORVEL_MICROSOFT_TENANT
#define ORVEL_MICROSOFT_TENANT "consumers"
#endif
#ifndef ORVEL_MICROSOFT_LOGIN_ORIGIN
#define ORVEL_MICROSOFT_LOGIN_ORIGIN "https://login.microsoftonline.com"
#endif
#ifndef ORVEL_MICROSOFT_MAIL_RESOURCE
#define ORVEL_MICROSOFT_MAIL_RESOURCE "https://outlook.office.com"
#endif

namespace source_gmail::microsoft::settings {

std::string_view built_in_app() noexcept { return ORVEL_MICROSOFT_APP; }
std::string_view built_in_tenant() noexcept { return ORVEL_MICROSOFT_TENANT; }
std::string_view login_origin() noexcept { return ORVEL_MICROSOFT_LOGIN_ORIGIN; }
std::string_view mail_resource() noexcept { return ORVEL_MICROSOFT_MAIL_RESOURCE; }

}  // namespace source_gmail::microsoft::settings
