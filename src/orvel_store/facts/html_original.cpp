// A message's HTML body for readers that look into the markup (links of
// sign-in mail, the body command): the reader's decoded HTML without its
// pictures, so every reader sees the same text.

#include <string>

#include "orvel_api/mail_card.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_store {

Result<std::optional<std::string>> facts::MailFacts::html_original(std::string_view account,
                                                        std::string_view conversation,
                                                        std::string_view entry) {
  using Out = std::optional<std::string>;
  ORVEL_TRY_ASSIGN(auto body, store_.reader_reads().html_bundle(account, conversation, entry, {.inline_images = false}));
  if (!body) return Out{};
  return Out{std::move(body->html)};
}

}  // namespace orvel_store
