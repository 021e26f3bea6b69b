// Replacing a session's connection in place, and selecting the caller's
// folder again on the new one.

#include <algorithm>
#include <variant>

#include "source_imap/common.hpp"
#include "source_imap/imap.hpp"

namespace source_imap {

using orvel_core::Err;

Pending<void> Imap::replace_wire(const Imap& imap, wire::Wire& wire) {
  auto opened = co_await wire::Wire::connect(imap.config, imap.secret, imap.light);
  if (!opened) co_return Err(std::move(opened).error());
  // The old connection closes and gives its slot back here.
  wire = std::move(opened->wire);
  const wire::Capabilities& caps = opened->capabilities;
  const auto has = [&](std::string_view name) {
    return std::find(caps.begin(), caps.end(), name) != caps.end();
  };
  // A session that had QRESYNC must keep its CONDSTORE state whatever the
  // new list claims; the new list only says whether to ask for QRESYNC.
  const bool enable = imap.qresync || ((has("QRESYNC") || has("CONDSTORE")) && has("ENABLE"));
  if (!enable) co_return orvel_core::Result<void, SourceError>();
  auto reply = co_await wire.command(wire::CommandBody::plain(
      wire::CommandBody::Kind::Enable, false, has("QRESYNC") ? "CONDSTORE QRESYNC" : "CONDSTORE"));
  if (!reply) co_return Err(std::move(reply).error());
  co_return orvel_core::Result<void, SourceError>();
}

Pending<void> Imap::reconnect_state(const Imap& imap, wire::Wire& wire, std::string_view mailbox,
                                    uint32_t uidvalidity) {
  auto replaced = co_await replace_wire(imap, wire);
  if (!replaced) co_return Err(std::move(replaced).error());
  auto examined = co_await wire.examine_state(mailbox);
  if (!examined) {
    SourceError e = std::move(examined).error();
    if (std::holds_alternative<SourceError::Protocol>(e.v))
      co_return Err(reply_problem("IMAP EXAMINE", "mailbox state"));
    co_return Err(std::move(e));
  }
  if (examined->uidvalidity != uidvalidity)
    co_return Err(SourceError(SourceError::InvalidCheckpoint{}));
  co_return orvel_core::Result<void, SourceError>();
}

Pending<void> Imap::reconnect(const Imap& imap, wire::Wire& wire, std::string_view mailbox,
                              uint32_t uidvalidity) {
  co_return co_await reconnect_state(imap, wire, mailbox, uidvalidity);
}

}  // namespace source_imap
