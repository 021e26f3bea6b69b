#pragma once

// The order of a message's parts by their section numbers: "1:…" before
// "2:…" before "10:…", "1.2" before "1.10", a part before the parts inside
// it. Part ids begin with the section ("1.2:text/plain:…", "gpart:0.10"),
// so ordering them as text would put "10:" before "1:".

#include <sqlite3.h>

#include <string_view>

namespace orvel_store {

// The collation's name in SQL: "ORDER BY id COLLATE section".
inline constexpr const char* kSectionCollation = "section";

// Negative, zero or positive as `a` goes before, with or after `b`: runs
// of digits compare by their value, ':' (the end of the section) before
// any other byte, every other byte as itself; what this leaves equal
// ("01" and "1") is settled byte by byte. Zero only for equal texts.
int compare_sections(std::string_view a, std::string_view b) noexcept;

// Registers the collation on the connection. SQLITE_OK, or SQLite's error.
int register_section_order(sqlite3* db);

}  // namespace orvel_store
