#pragma once

// Stand-ins of the IMAP client and of Microsoft's token endpoint for the
// tests of IMAP connections: each answers as told and keeps what it was
// given (the secrets too, so tests can check which one signed in).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/sources_testing.hpp"

namespace orvel_engine::worker::testing {

// A session's mail source: it lists the writable folders it was given.
class FolderSource : public QuietSource {
 public:
  explicit FolderSource(orvel_core::Result<std::vector<orvel_source::WritableFolder>, orvel_source::SourceError> f)
      : folders_(std::move(f)) {}
  orvel_source::Pending<orvel_source::Discovery> discover() override {
    orvel_source::Discovery d;
    d.account = "mail";
    d.kind = "imap";
    d.stream = "imap-v1";
    co_return d;
  }
  orvel_source::Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation) override {
    co_return orvel_core::Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<std::vector<orvel_source::WritableFolder>> write_folders() override { co_return folders_; }

 private:
  orvel_core::Result<std::vector<orvel_source::WritableFolder>, orvel_source::SourceError> folders_;
};

// A session's mail source that discovers what it is given (and lists no
// folders).
class FoundSource : public FolderSource {
 public:
  explicit FoundSource(orvel_core::Result<orvel_source::Discovery, orvel_source::SourceError> found)
      : FolderSource(std::vector<orvel_source::WritableFolder>{}), found_(std::move(found)) {}
  orvel_source::Pending<orvel_source::Discovery> discover() override { co_return found_; }

 private:
  orvel_core::Result<orvel_source::Discovery, orvel_source::SourceError> found_;
};

// What the profile holds of one of the account's messages, as a session
// of the stand-in was told it: one row of AccountBook::known (place, id,
// unread, starred, entry) in that order.
struct KnownEntry {
  std::string mailbox;
  std::string entry;
  bool unread = false;
  bool starred = false;
  std::optional<std::string> text;
  bool operator==(const KnownEntry&) const = default;
};

class StandInImap;

// The stand-in's table: it keeps the rows as they come, in the store's
// order, and opens its session from the stand-in.
class KnownList final : public KnownTable {
 public:
  explicit KnownList(StandInImap& imap) : imap_(imap) {}
  void row(std::string_view place, std::string_view id, bool unread, bool starred,
           std::optional<std::string_view> entry) override {
    entries.push_back(KnownEntry{std::string(place), std::string(id), unread, starred,
                                 entry ? std::optional<std::string>(*entry) : std::nullopt});
  }
  boost::asio::awaitable<orvel_core::Result<ImapOpened, orvel_source::SourceError>> session(
      const ImapConfig& config, const orvel_core::SecretText& secret, bool quick) override;
  std::vector<KnownEntry> entries;

 private:
  StandInImap& imap_;
};

class StandInImap : public ImapSessions {
 public:
  struct Call {
    ImapConfig config;
    std::string secret;
    std::size_t known = 0;
    bool quick = false;
    std::vector<KnownEntry> entries;
  };

  std::shared_ptr<KnownTable> known_table() override { return std::make_shared<KnownList>(*this); }

  // A session told `known`.
  boost::asio::awaitable<orvel_core::Result<ImapOpened, orvel_source::SourceError>> session(
      std::vector<KnownEntry> known, const ImapConfig& config, const orvel_core::SecretText& secret, bool quick) {
    calls.push_back(Call{config, std::string(secret.expose()), known.size(), quick, known});
    if (hold) {
      auto wait = std::move(*hold);
      hold.reset();
      holding = true;
      (void)co_await wait.async_wait();
    }
    if (refuse) co_return orvel_core::Err(*refuse);
    ImapOpened out;
    if (source)
      out.source = source();
    else
      out.source = std::make_unique<FolderSource>(folders);
    out.capabilities = capabilities;
    out.structure = structure;
    co_return out;
  }

  std::optional<orvel_source::SourceError> refuse;
  // When set, the next session waits on it before it answers (a test can
  // abort the job meanwhile).
  std::optional<orvel_core::task::OneshotReceiver<int>> hold;
  // Set once a session waits on `hold`.
  std::atomic<bool> holding{false};
  orvel_core::Result<std::vector<orvel_source::WritableFolder>, orvel_source::SourceError> folders =
      std::vector<orvel_source::WritableFolder>{};
  std::vector<std::string> capabilities = {"IMAP4rev1", "UIDPLUS"};
  // The session's source; none: one that lists `folders`.
  std::function<std::unique_ptr<orvel_source::Source>()> source;
  std::shared_ptr<StructureReader> structure;  // the session's structure re-read
  std::vector<Call> calls;
};

inline boost::asio::awaitable<orvel_core::Result<ImapOpened, orvel_source::SourceError>> KnownList::session(
    const ImapConfig& config, const orvel_core::SecretText& secret, bool quick) {
  return imap_.session(std::move(entries), config, secret, quick);
}

// A stand-in IMAP server whose sessions discover `found` and announce
// `capabilities`.
inline std::shared_ptr<StandInImap> discovering(orvel_source::Discovery found, std::vector<std::string> capabilities) {
  auto imap = std::make_shared<StandInImap>();
  imap->source = [found = std::move(found)]() -> std::unique_ptr<orvel_source::Source> {
    return std::make_unique<FoundSource>(found);
  };
  imap->capabilities = std::move(capabilities);
  return imap;
}

class StandInTokens : public microsoft::TokenEndpoint {
 public:
  boost::asio::awaitable<orvel_core::Result<microsoft::Grant, orvel_source::SourceError>> post_token(
      const microsoft::Client& client, const microsoft::Form& form) override {
    std::vector<std::pair<std::string, std::string>> plain;
    for (const auto& [name, value] : form) plain.emplace_back(name, std::string(value.expose()));
    posts.push_back(std::move(plain));
    apps.push_back(client.app);
    if (on_post) on_post();
    if (refuse) co_return orvel_core::Err(*refuse);
    microsoft::Grant g;
    g.access_token = orvel_core::SecretText(access);
    if (refresh) g.refresh_token = orvel_core::SecretText(*refresh);
    g.address = address;
    g.lifetime = expires_in;
    co_return g;
  }
  // The answer as it came: `raw`, or Offline without one.
  boost::asio::awaitable<orvel_core::Result<source_gmail::microsoft::RawAnswer, orvel_source::SourceError>> post_form(
      const microsoft::Client& client, const microsoft::Form& form) override {
    std::vector<std::pair<std::string, std::string>> plain;
    for (const auto& [name, value] : form) plain.emplace_back(name, std::string(value.expose()));
    posts.push_back(std::move(plain));
    apps.push_back(client.app);
    if (!raw) co_return orvel_core::Err(orvel_source::SourceError::Offline{});
    co_return *raw;
  }

  std::function<void()> on_post;  // runs while the endpoint answers
  std::optional<orvel_source::SourceError> refuse;
  std::string access = "access-token-1";
  std::optional<std::string> refresh;
  std::uint64_t expires_in = 3600;
  std::optional<std::string> address;  // the grant's address
  std::optional<source_gmail::microsoft::RawAnswer> raw;
  std::vector<std::vector<std::pair<std::string, std::string>>> posts;
  std::vector<std::string> apps;
};

}  // namespace orvel_engine::worker::testing
