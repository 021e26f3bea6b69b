#pragma once

// The commands run against the profile database alone, without the engine:
// counts, listings, the journalled archive and its undo, database upkeep,
// the schema report and the creation of a demonstration profile. Each opens
// the store for itself (read-only unless it writes) and prints text lines.

#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"

namespace orvelctl::store_commands {

using Words = std::span<const std::string_view>;
using Outcome = orvel_core::Result<void, std::string>;

// After this call, a command here that opened the store read-only leaves it
// open when it returns instead of closing it (the last one stays, an earlier
// one is closed): the program's main calls it, so that the process can end
// at once after a read, leaving what it holds to the system. In-process
// callers that never call it close every store as the command returns.
void leave_reads_open();
// Whether a read-only store was left open: then nothing the commands here
// began is left pending, and the process may end without tearing down.
bool read_left_open();

// "stats" and "stats --expect TEXT".
Outcome stats(const std::filesystem::path& dir, Words words, std::ostream& out);
// "list --scope BOX" and "list --scope BOX --expect-contains ID".
Outcome list(const std::filesystem::path& dir, Words words, std::ostream& out);
// "act archive ID --offline".
// "search TEXT --offline": the live mail's best matches, at most 100.
Outcome search(const std::filesystem::path& dir, Words words, std::ostream& out);
Outcome archive(const std::filesystem::path& dir, Words words, std::ostream& out);
// "op show ID" and "op show ID --expect STATE".
Outcome op_show(const std::filesystem::path& dir, Words words, std::ostream& out);
// "undo ID --offline".
Outcome undo(const std::filesystem::path& dir, Words words, std::ostream& out);
Outcome compact(const std::filesystem::path& dir, Words words, std::ostream& out);
Outcome db_repair(const std::filesystem::path& dir, Words words, std::ostream& out);
Outcome integrity(const std::filesystem::path& dir, Words words, std::ostream& out);
// "markup-pass": scans every message whose HTML was never scanned.
Outcome markup_pass(const std::filesystem::path& dir, Words words, std::ostream& out);
// "markup-count": the facts found so far, by group.
Outcome markup_count(const std::filesystem::path& dir, Words words, std::ostream& out);
// "markup ACCOUNT ENTRY": one message's authenticated domain and facts.
Outcome markup(const std::filesystem::path& dir, Words words, std::ostream& out);
// "schema" and "schema --derived".
Outcome schema(const std::filesystem::path& dir, Words words, std::ostream& out);
// "demo init --seed N --at TIMESTAMP --scale N".
Outcome demo_init(const std::filesystem::path& dir, Words words, std::ostream& out);
// "sync --once": the synthetic sync on the writable store.
Outcome sync_once(const std::filesystem::path& dir, Words words, std::ostream& out);

}  // namespace orvelctl::store_commands
