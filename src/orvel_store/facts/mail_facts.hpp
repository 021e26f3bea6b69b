#pragma once

// The mail facts role: what the impostor check asks of the profile, the
// new-mail feed, the HTML of sign-in mail, the image permissions, a
// message's unsubscribe facts, the kept invitation answers and the memory of
// keyed requests. A MailFacts is a view over one Store's connection
// (Store::mail_facts()); it holds no state of its own and lives no longer
// than the store. Reads run on any store, the writes on the owner's
// writable store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mail.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_store/facts/arrival_rows.hpp"
#include "orvel_store/facts/invitations.hpp"
#include "orvel_store/facts/request_store.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::facts {

class MailFacts {
 public:
  // `store` reaches the operations of the store's other roles.
  MailFacts(Store& store, Connection& conn) noexcept : store_(store), conn_(conn) {}

  // ---- facts of the impostor check, the new-mail feed and sign-in mail
  // (impostor.cpp, arrival_feed.cpp, html_original.cpp); reads only, any store ----
  // Whether the person wrote to `address` (trimmed, lower-cased) at the account.
  Result<bool> has_written_to(std::string_view account, std::string_view address);
  // At most 8 written-to addresses whose name term is exactly `term`, most
  // recently used first.
  Result<std::vector<std::string>> written_by_name(std::string_view account, std::string_view term);
  // The distinct lower-case domains of the written-to addresses, at most 20000.
  Result<std::vector<std::string>> written_domains(std::string_view account);
  // The domain that authenticated the message's sender; empty when none did,
  // none when nothing was recorded.
  Result<std::optional<std::string>> auth_read(std::string_view account, std::string_view entry);
  // Whether the account is a Google account; false for an unknown one.
  Result<bool> is_google(std::string_view account);
  // The arrivals after `after` still in an inbox (only unread ones when
  // `unread_only`), at most `limit`, with the newest sequence number read first.
  Result<arrivals::Feed> inbox_arrivals(std::int64_t after, std::int64_t limit, bool unread_only);
  // inbox_arrivals of unread messages, for the new-mail question.
  Result<arrivals::Feed> arrivals(std::int64_t after, std::int64_t limit);
  // The HTML body of a message of the conversation, decoded as html_bundle
  // decodes it; none without one.
  Result<std::optional<std::string>> html_original(std::string_view account,
                                                   std::string_view conversation,
                                                   std::string_view entry);

  // ---- image permissions (images.cpp, images.hpp) ----
  // Every permission row, newest `added_ms` first, then by sender.
  Result<std::vector<orvel_api::mail::ImageSender>> image_senders();
  // Inserts or replaces the row of the normalised sender; Invalid "not an
  // address or domain" for a text that is neither.
  Result<orvel_api::mail::ImageSender> allow_images(std::string_view sender,
                                                    const std::optional<std::string>& account,
                                                    std::int64_t added_ms);
  // Removes the normalised sender's row; the row removed, if there was one.
  Result<std::optional<orvel_api::mail::ImageSender>> forbid_images(std::string_view sender);

  // ---- unsubscribe facts (unsubscribe.cpp, unsubscribe.hpp) ----
  // The message's unsubscribe means with the done state of its sender and
  // list; none without a usable List-Unsubscribe header. Reads only.
  Result<std::optional<orvel_api::mail::Unsubscribe>> unsubscribe(std::string_view account, std::string_view entry);
  // Records that the message's sender and list were unsubscribed from; does
  // nothing for a message without usable header or sender.
  Result<void> unsubscribed(std::string_view account, std::string_view entry, std::string_view how,
                            std::int64_t at_ms);

  // ---- kept invitation answers (invitations.cpp, invitations.hpp); owner's writable store ----
  // The answer kept for the account's invitation `uid` and occurrence `instance`; none without one.
  Result<std::optional<identity::InviteAnswer>> invite_answer(std::string_view account, std::string_view uid,
                                                             std::string_view instance);
  // Keeps `answer` in place of any earlier one.
  Result<void> set_invite_answer(std::string_view account, std::string_view uid, std::string_view instance,
                                 const identity::InviteAnswer& answer);

  // ---- keyed requests (request_store.cpp, request_store.hpp) ----
  // Purges the rows a day old, then finds (who, key): New (a row is made at
  // `now_ms`), Answered with the stored text, or Running. Invalid "request
  // key" for an empty `who` or a key not 1 to 256 bytes long.
  Result<RequestBegin> request_begin(std::string_view who, std::string_view key, std::int64_t now_ms);
  // Stores `answer` in the running row of (who, key); Invalid "request
  // already ended or expired" when there is none. A stored answer stays.
  Result<void> request_end(std::string_view who, std::string_view key, std::string_view answer);

 private:
  Store& store_;
  Connection& conn_;
};

}  // namespace orvel_store::facts
