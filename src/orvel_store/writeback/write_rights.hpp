#pragma once

// What an account allows to be changed on its provider: the read and starred
// flags, the archive and trash destinations, the folders and labels mail may
// go to, and whether a Google account still needs a wider grant
// (WriteBack::write_rights, WriteBack::policy_enabled).

#include <string_view>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/writeback/write_back.hpp"
