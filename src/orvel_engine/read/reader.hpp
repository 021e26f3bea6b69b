#pragma once

// The conversation reader's pages, built on a query thread from its snapshot
// (or on the owner from its own store). They only read: the store of the
// caller's thread, and Meta's content states under their read lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/mail_header.hpp"
#include "orvel_api/reader_notes.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvel_core/result.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::read {

struct Meta;

using PageResult = orvel_core::Result<orvel_api::reader::ReaderPage, orvel_api::fault::Fault>;
using AnswerResult = orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault>;

// Up to 200 messages of the conversation after `start` (from the first
// message when none); `next` is set when the page is full.
PageResult reader(orvel_store::Store& store, std::uint64_t revision, const Meta& meta,
                  const orvel_api::list::Key& key, std::optional<std::string_view> start);

// The last `limit` messages, or the `limit` before `before` (the store
// clamps the limit to 1..200); `earlier` is set when older messages exist.
PageResult reader_tail(orvel_store::Store& store, std::uint64_t revision, const Meta& meta,
                       const orvel_api::list::Key& key, std::optional<std::string_view> before,
                       std::uint32_t limit);

// The page of `headers`, which it takes over, with the conversation's title
// and message count; the builder of both reads above.
PageResult reader_page(orvel_store::Store& store, std::uint64_t revision, const Meta& meta,
                       const orvel_api::list::Key& key, std::string title, std::uint64_t total,
                       std::vector<orvel_api::mail::Header> headers, std::optional<std::string> next,
                       std::optional<std::string> start);

// The impostor note of the newest message of a conversation, judged against
// the account's `own` addresses.
orvel_core::Result<std::optional<orvel_api::reader::Impostor>, orvel_api::fault::Fault> newest_impostor(
    orvel_store::Store& store, std::string_view account, std::string_view conversation,
    const std::vector<std::string>& own);

// The read commands of the reader, each answered from `store` at `revision`.
AnswerResult answer_reader(orvel_store::Store& store, std::uint64_t revision, const Meta& meta,
                           const orvel_api::command::Reader& command);
AnswerResult answer_reader_tail(orvel_store::Store& store, std::uint64_t revision, const Meta& meta,
                                const orvel_api::command::ReaderTail& command);
AnswerResult answer_reader_earlier(orvel_store::Store& store, std::uint64_t revision,
                                   const Meta& meta,
                                   const orvel_api::command::ReaderEarlier& command);
// A page (from the Gmail focus when no start is given) with the HTML bodies
// of the asked messages, or by default of the unread, the newest and the
// focused ones.
AnswerResult answer_reader_with_bodies(orvel_store::Store& store, std::uint64_t revision,
                                       const Meta& meta,
                                       const orvel_api::command::ReaderWithBodies& command);

}  // namespace orvel_engine::read
