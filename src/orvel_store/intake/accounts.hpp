#pragma once

// Registering a discovered account: its row, its label colours and its
// collections with their roles, the person's role assignments honoured.
// Intake::register_discovery is declared in intake.hpp.

#include <cstdint>
#include <string_view>

#include "orvel_source/records.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store {

// The label colour table, made on registration when missing.
inline constexpr std::string_view kLabelColorTable =
    "CREATE TABLE IF NOT EXISTS label_color(a TEXT NOT NULL,id TEXT NOT NULL,bg TEXT NOT NULL,fg "
    "TEXT NOT NULL,PRIMARY KEY(a,id)) WITHOUT ROWID";

// The filing text of `discovery`: "labels" or "folders".
std::string_view filing_text(const orvel_source::Discovery& discovery) noexcept;

// Writes the discovery's collections with their roles, then puts the person's
// role assignments into effect; the number of collection rows inserted or
// changed. Collections no longer discovered are kept. Runs inside the
// caller's transaction.
Result<std::int64_t> register_collections(Connection& conn,
                                          const orvel_source::Discovery& discovery);

}  // namespace orvel_store
