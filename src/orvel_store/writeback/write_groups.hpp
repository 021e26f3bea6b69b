#pragma once

// The intake of the write-back queue: one mail action on the messages of one
// conversation becomes write jobs with their field patches in a write group.
// A field is "unread", "starred" or "box:" followed by a collection id. Every
// function runs inside the caller's transaction on the owner's store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/mail_action.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_domain/statics.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::outbox {

// One field change: (field, value before, desired value).
using FieldPatch = std::tuple<std::string, bool, bool>;

// A conversation id with the ids of its messages an action applies to.
using ConversationTargets = std::pair<std::string, std::vector<std::string>>;

// What queue_into wrote: the last refusal seen (a message that got no job
// for a reason) and the number of jobs.
struct Queued {
  std::optional<orvel_domain::statics::Kept> refusal;
  std::int64_t jobs = 0;
};

// Maps `action` on `entries` of one conversation into jobs of group `op`.
// Failures that end the whole call are Invalid with their text ("stale
// member", "action not available", ...); refusals only skip a message.
Result<Queued> queue_into(Connection& conn, std::int64_t op, std::string_view account,
                          std::string_view conversation, const std::vector<std::string>& entries,
                          const orvel_api::mail::MailAction& action,
                          const orvel_api::mail::WriteRights& rights, bool google);

// The field's value: with `pending`, as the newest live job wants it.
Result<bool> value(Connection& conn, std::string_view account, std::string_view entry,
                   std::string_view field, bool pending);

// One job ("waiting" when it waits for another, else "queued") with its
// patches; the new job id.
Result<std::int64_t> insert(Connection& conn, std::int64_t op, std::string_view entry,
                            std::string_view thread, std::string_view verb, std::string_view dest,
                            std::optional<std::int64_t> inverse,
                            std::optional<std::int64_t> wait_for,
                            const std::vector<FieldPatch>& patches);

// Marks the conversation for the read model's next publish.
Result<void> dirty(Connection& conn, std::string_view account, std::string_view conversation);

}  // namespace orvel_store::outbox
