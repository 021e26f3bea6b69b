#pragma once

// Where a sync run reaches an account's mail: what the owner captures of the
// account when the run starts (a value, moved into the task), and the
// opening of its source on the task's side.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/worker/accounts/resolver.hpp"
#include "orvel_source/records.hpp"
#include "orvel_source/source.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/store.hpp"

namespace source_gmail {
class Gmail;
namespace http {
class Api;
}
}  // namespace source_gmail

namespace orvel_engine::worker {

class ImapSessions;
namespace microsoft {
class TokenEndpoint;
}

// The providers an IMAP account's connection goes through (imap_open.hpp):
// its IMAP client and Microsoft's token endpoint, none until given; and the
// resolver of public-only servers, which outgoing servers share.
struct ImapProviders {
  std::shared_ptr<ImapSessions> sessions;
  std::shared_ptr<microsoft::TokenEndpoint> tokens;
  std::shared_ptr<const network::Resolver> resolver = network::system_resolver();
};

struct Remote {
  enum class Kind : std::uint8_t { Synthetic, Imap, Gmail };
  Kind kind = Kind::Synthetic;
  std::string account;
  std::optional<orvel_store::Demo> demo;  // the demonstration mailbox's values
  std::string capabilities;               // an IMAP server's capability text
  std::string host;                       // an IMAP server's host
  std::optional<orvel_store::google::GoogleAccount> google;  // a Gmail account's stored record
  std::shared_ptr<source_gmail::http::Api> gmail;            // and its shared Gmail API client
  std::optional<orvel_store::imap::ImapAccount> imap;        // an IMAP account's stored record
  ImapProviders providers;                                   // what an IMAP account connects through
  bool fixture = false;                                      // a test profile
  bool load = false;  // the source is told what the profile holds of the account
};

// An account's opened source with what the run pulls of it.
struct Opened {
  std::unique_ptr<orvel_source::Source> source;
  std::vector<std::string> collections;  // the streams to pull, in order
  orvel_source::Discovery discovery;
  std::string features;  // an IMAP server's capability words, separated by spaces
  // The read-only store the opening read what the profile holds from, kept
  // for the run's own reads; none when the opening read nothing.
  std::optional<orvel_store::Store> reader;
};

// An account's source as it is opened, not yet discovered, with its
// feature words.
struct FreshSource {
  std::unique_ptr<orvel_source::Source> source;
  std::string features;  // an IMAP server's capability words, separated by spaces
  std::optional<orvel_store::Store> reader;  // as Opened::reader
};

// Opens accounts' sources. Called on a task's thread with values only.
class SourceOpener {
 public:
  virtual ~SourceOpener() = default;
  // A sync run's source: opened as `open_source` does, then discovered.
  virtual boost::asio::awaitable<orvel_core::Result<Opened, orvel_api::fault::Fault>> open(
      const Remote& remote, const std::filesystem::path& profile);
  // The account's source for one piece of work other than a sync run,
  // without discovering it: a Gmail remote's Gmail source over its shared
  // client, any other account's opened by `open_source` (an IMAP account's
  // connection only).
  virtual boost::asio::awaitable<orvel_core::Result<std::unique_ptr<orvel_source::Source>, orvel_api::fault::Fault>>
  source(const Remote& remote, const std::filesystem::path& profile);

 protected:
  // The opening both share: the IMAP session connected (with what the
  // profile holds of the account when the remote asks to load it), the
  // Gmail source with the profile's entries likewise, or the demonstration
  // account's source.
  virtual boost::asio::awaitable<orvel_core::Result<FreshSource, orvel_api::fault::Fault>> open_source(
      const Remote& remote, const std::filesystem::path& profile);
};

// The Gmail source of a Gmail remote over its shared client, expecting the
// account's stored address, holding `entries` as what the profile has of the
// account; none for any other remote. Made per piece of work and dropped
// with it.
std::unique_ptr<source_gmail::Gmail> gmail_source(const Remote& remote,
                                                  std::vector<orvel_source::ReplicaEntry> entries = {});

// Whether an IMAP account is served by Gmail: a capability word
// "x-gm-ext-1" in any letter case, or one of Google's IMAP hosts.
bool gmail_imap(std::string_view capabilities, std::string_view host);

}  // namespace orvel_engine::worker
