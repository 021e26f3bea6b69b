#pragma once

// The knowledge role: what drafting in the person's manner is handed (a
// conversation's context, examples of the person's own writing, whether a
// conversation invites a reply) and the rows behind the answers over mail
// (the morning briefing, the conversations waiting on a reply, the passages
// a question is answered from). A Knowledge is a view over one Store's
// connection (Store::knowledge()); it holds no state of its own and lives no
// longer than the store. Reads only, any store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_store/knowing/know.hpp"
#include "orvel_store/knowing/writing.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::knowing {

class Knowledge {
 public:
  // `store` reaches the operations of the store's other roles; `facts` are
  // the store's schema facts, read again here when the schema changed.
  Knowledge(Store& store, Connection& conn, SchemaFacts& facts) noexcept
      : store_(store), conn_(conn), facts_(facts) {}

  // ---- the writing context (writing.cpp) ----
  // What drafting in `conversation` needs, answering message `anchor` when
  // given: the person's address and signing name, up to 8 of the
  // conversation's messages in their own words (oldest first, at most 16000
  // bytes together unless one alone), the reply's subject and addressees and
  // the send-as identity of the person's address.
  Result<writing::Context> writing_context(std::string_view account, std::string_view conversation,
                                           std::optional<std::string_view> anchor);
  // At most `wanted` examples of the person's own mail for a draft to
  // `recipients` saying `text`, outside `leave_out`: mail to those recipients,
  // then mail like the text, then replies, newest first.
  Result<std::vector<writing::Example>> style_examples(std::string_view account,
                                                       std::optional<std::string_view> leave_out,
                                                       const std::vector<std::string>& recipients,
                                                       std::string_view text, std::size_t wanted);
  // Appends an example for each unseen candidate with 20 characters or more
  // of own words, until `examples` holds `wanted`.
  Result<void> keep_examples(std::string_view account, const std::vector<writing::Candidate>& candidates,
                             std::size_t wanted,
                             std::set<std::string, std::less<>>& seen,
                             std::vector<writing::Example>& examples);
  // The id of the conversation's newest message that is no draft when it
  // asks the person a short question written to them; none otherwise.
  Result<std::optional<std::string>> invites_reply(std::string_view account, std::string_view conversation);

  // ---- briefing rows (know.cpp) ----
  // (account, conversation, date of the newest message) of the conversations
  // whose newest message that is no draft came from one of the own addresses
  // (`sent` true: the person waits for an answer; @live, last 35 days) or
  // was written to the person by someone else and asks them something
  // (false: not yet answered; @inboxes, last 14 days); at most 1500, most
  // recently active first.
  Result<std::vector<know::Waiting>> waiting(bool sent, std::int64_t now_ms);
  // The morning briefing over the real accounts (the demonstration ones
  // when there are none); messages `doubted` leaves out are not counted.
  Result<know::Brief> morning(std::int64_t since_ms, std::int64_t today_ms, std::int64_t tomorrow_ms,
                              std::int64_t now_ms, const know::Doubt& doubted);
  // The passages of mail that best answer the question, by its content
  // words, most relevant first, at most `limit`; demonstration accounts only
  // when there are no real ones.
  Result<std::vector<know::Passage>> ask_passages(std::string_view question, std::int64_t now_ms,
                                                  std::size_t limit);

 private:
  // The schema facts, read again when the schema cookie moved since.
  Result<const SchemaFacts*> facts();

  Store& store_;
  Connection& conn_;
  SchemaFacts& facts_;
};

}  // namespace orvel_store::knowing
