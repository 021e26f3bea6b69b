// Opening a session: the connection (slots, time limits, sign-in), the
// folder list, CONDSTORE and QRESYNC, then the record.

#include <algorithm>

#include "orvel_text/ascii.hpp"
#include "source_imap/folders.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/steps.hpp"

namespace source_imap {

namespace asio = boost::asio;
using orvel_core::Err;

asio::awaitable<SourceResult<bool>> enable_condstore(wire::Wire& wire, const wire::Capabilities& capabilities) {
  const auto has = [&](std::string_view name) {
    return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
  };
  const bool qresync = has("QRESYNC");
  if (!(qresync || has("CONDSTORE")) || !has("ENABLE")) co_return false;
  auto reply = co_await wire.command(
      wire::CommandBody::plain(wire::CommandBody::Kind::Enable, false, qresync ? "CONDSTORE QRESYNC" : "CONDSTORE"));
  if (!reply) co_return Err(std::move(reply).error());
  for (const wire::Data& d : reply->data) {
    if (d.kind != wire::Data::Kind::Enabled) continue;
    for (const wire::Value& v : d.values) {
      if (orvel_text::ascii_iequals(v.text, "qresync")) co_return true;
    }
  }
  co_return false;
}

asio::awaitable<SourceResult<std::unique_ptr<Imap>>> Imap::session(std::vector<StoredLocation> stored,
                                                                   Config config, orvel_core::SecretText secret,
                                                                   bool light) {
  auto opening = open_with(lookups(std::move(stored)), std::move(config), std::move(secret), light);
  co_return co_await std::move(opening);
}

namespace {

// The session's first steps: the connection and sign-in, the folder list and
// CONDSTORE/QRESYNC.
struct Signed {
  wire::Opened opened;
  Folders folders;
  bool qresync = false;
};

asio::awaitable<SourceResult<Signed>> sign_in(const Config& config, const orvel_core::SecretText& secret, bool light) {
  auto opened = co_await wire::Wire::connect(config, secret, light);
  if (!opened) co_return Err(std::move(opened).error());
  // From here on a failure drops the wire, which closes the connection and
  // gives its slot back.
  co_await stage("IMAP LIST");
  auto folders = co_await Imap::list_folders(config.account, opened->capabilities, opened->wire);
  if (!folders) co_return Err(at_stage(std::move(folders).error(), "IMAP LIST", "mailbox"));
  auto qresync = co_await enable_condstore(opened->wire, opened->capabilities);
  if (!qresync) co_return Err(std::move(qresync).error());
  co_return Signed{std::move(*opened), std::move(*folders), *qresync};
}

}  // namespace

asio::awaitable<SourceResult<std::unique_ptr<Imap>>> Imap::open_with(Lookups known, Config config,
                                                                     orvel_core::SecretText secret, bool light) {
  auto signed_in = co_await sign_in(config, secret, light);
  if (!signed_in) co_return Err(std::move(signed_in).error());
  co_return std::unique_ptr<Imap>(new Imap(Opened{std::move(config), std::move(secret),
                                                   std::move(signed_in->opened.capabilities),
                                                   std::move(signed_in->folders), std::move(signed_in->opened.wire),
                                                   signed_in->qresync, light},
                                            std::move(known)));
}

asio::awaitable<SourceResult<std::unique_ptr<Imap>>> Imap::open_then(const LaterLookups& later, Config config,
                                                                     orvel_core::SecretText secret, bool light) {
  auto signed_in = co_await sign_in(config, secret, light);
  if (!signed_in) co_return Err(std::move(signed_in).error());
  auto asking = later();
  auto known = co_await std::move(asking);
  if (!known) co_return Err(SourceError(SourceError::Offline{}));
  co_return std::unique_ptr<Imap>(new Imap(Opened{std::move(config), std::move(secret),
                                                   std::move(signed_in->opened.capabilities),
                                                   std::move(signed_in->folders), std::move(signed_in->opened.wire),
                                                   signed_in->qresync, light},
                                            std::move(*known)));
}

}  // namespace source_imap
