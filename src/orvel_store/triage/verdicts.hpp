#pragma once

// The agent server's verdicts on new mail: the new messages worth asking
// about (letters), the verdict kept for each message, verdicts held back
// from the lists and released later, forgetting them all, the filing bundle
// a conversation's newest verdict asks for, and the one settings row of the
// agent-server connection. A Verdicts is a view over one Store's connection
// (Store::verdicts()); it holds no state of its own and lives no longer than
// the store. The writes run on the owner's writable store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/store.hpp"

namespace orvel_store::verdict {

// The longest excerpt of a message's text a letter carries, in characters.
inline constexpr std::int64_t kLetterText = 2000;
// How long a conversation counts as active for classification.
inline constexpr std::int64_t kActiveMs = 2'592'000'000;  // 30 days

// A new message handed to the agent server.
struct Letter {
  std::string a;             // account id
  std::string id;            // message id within the account
  std::string conversation;  // conversation id
  std::string author;        // the sender's name, empty when none
  std::string endpoint;      // the sender's address, empty when none
  std::string subject;       // the composed subject, else the conversation's title
  bool direct = false;       // one of the account's own addresses is a "to" recipient
  bool unsubscribe = false;  // the message carries a List-Unsubscribe header
  std::string text;          // the chosen readable part, at most kLetterText characters
  bool operator==(const Letter&) const = default;
};

// The agent server's answer for one message.
struct Verdict {
  double important = 0;  // probability that it needs the person's own attention today
  std::string kind;      // "person", "action", "update", "marketing" or "pitch"
  double confidence = 0; // confidence in `kind`
  std::string model;     // the model that decided
  std::int64_t at_ms = 0;
  bool operator==(const Verdict&) const = default;
};

// The settings row of the agent-server connection.
struct Link {
  bool active = false;
  std::optional<std::string> address;
  std::optional<std::string> model;  // one model line
  std::string models;                // model lines joined by "\n"; opaque here
  std::optional<std::int64_t> until_ms;  // classification paused until then
  std::optional<std::int64_t> at_ms;     // mail arriving from then on is classified
  bool operator==(const Link&) const = default;
};

// An (account id, scope or conversation id) pair.
using Pair = std::pair<std::string, std::string>;

// The filing bundles a verdict may ask for.
inline constexpr std::string_view kPeople = "People";
inline constexpr std::string_view kPromotions = "Promotions";

// A bundle and why: the name is one of the constants above.
struct Bundle {
  std::string_view name;
  std::string reason;
  bool operator==(const Bundle&) const = default;
};

class Verdicts {
 public:
  Verdicts(Store& store, Connection& conn) noexcept : store_(store), conn_(conn) {}

  // The new messages to ask about, newest first, at most `limit` read (fewer
  // come back when a chosen text is blank): arrived at or after `since_ms`,
  // in a Google or IMAP account's inbox and in no junk, trash, sent or
  // drafts mailbox, in a conversation active in the last 30 days that the
  // person has not written in, from a sender the person has not written to,
  // without a verdict yet and with readable text.
  Result<std::vector<Letter>> to_verdict(std::int64_t since_ms, std::int64_t limit);
  // Stores a message's verdict in one transaction: with `apply` it shows in
  // the lists now (its conversation marked and published, any hold gone),
  // without it the verdict is held. "no such message" for an unknown message.
  Result<void> keep_verdict(std::string_view a, std::string_view entry, const Verdict& verdict, bool apply);
  // Releases the held verdicts, except those in a conversation listed in one
  // of `keep`'s (account, scope) pairs of the same account; nothing at all
  // with no pairs. One (account, conversation) per released message, in
  // (account, message) order.
  Result<std::vector<Pair>> apply_held(const std::vector<Pair>& keep);
  // Deletes every verdict and hold, marking their conversations for the read model first.
  Result<void> forget_verdicts();
  // The settings row; the default Link without the table or its row.
  Result<Link> morvane();
  // Writes the whole settings row.
  Result<void> save_morvane(const Link& link);

 private:
  // Publishes the marked conversations when the store keeps the read model.
  Result<void> publish();

  Store& store_;
  Connection& conn_;
};

// The filing bundle the conversation's newest released verdict asks for:
// "People" for a likely important message or a confident "person" or
// "action", "Promotions" for a confident "pitch" or "marketing", else none.
Result<std::optional<Bundle>> bundle(Store& store, std::string_view a, std::string_view conversation);

}  // namespace orvel_store::verdict
