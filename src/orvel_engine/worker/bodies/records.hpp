#pragma once

// What a body fetch reads and records of a message in the profile: which of
// its parts are still to be fetched, whether its HTML is of the older stored
// form, which parts it may show inline, its size estimate, and which stored
// parts were cut short. Owner thread, on the writable store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_engine/worker/bodies/bodies.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker::body_records {

// Whether the message has a stored text/html body part without its MIME
// descriptor: the older storage form, fetched again as a whole.
orvel_store::Result<bool> legacy_html(orvel_store::Store& store, std::string_view account,
                                      std::string_view message);
// The message's parts with a content id, by part id, at most 512.
orvel_store::Result<std::vector<InlineCandidate>> inline_candidates(orvel_store::Store& store,
                                                                    std::string_view account,
                                                                    std::string_view message);
// Warming passes over the message until it may fetch more than `cap` bytes.
orvel_store::Result<void> defer_warm_size(orvel_store::Store& store, std::string_view account,
                                          std::string_view message, std::string_view conversation,
                                          std::uint64_t cap);
// The message's parts whose readable text was cut short are exactly `cut`.
orvel_store::Result<void> mark_cut(orvel_store::Store& store, std::string_view account,
                                   std::string_view message, const std::vector<std::string>& cut);

}  // namespace orvel_engine::worker::body_records
