#pragma once

// Where a person is in the mailbox list (Route) and the tabs a list page
// offers (Tab). Their texts are lasting texts, made with keep() on reading.

#include <cstdint>
#include <optional>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"
#include "orvel_core/mailbox.hpp"

namespace orvel_core::list {

using orvel_domain::statics::Kept;

// What a list view shows; the "route" of a view query. The default is the
// preset's own view of all inboxes.
struct Route {
  mailbox::MailScope scope;
  std::optional<Kept> stack;  // the stack to open
  bool all = false;
  std::optional<Kept> tab;  // the selected tab
  bool more = false;
  std::vector<Kept> open;  // the open bundles, in the order given

  bool operator==(const Route&) const = default;
};
ORVEL_RECORD(Route, scope, stack, all, tab, more, open)

// One tab of a list page.
struct Tab {
  Kept id;    // split tabs have ids such as "s1"
  Kept name;  // shown on the tab
  uint64_t unread = 0;

  bool operator==(const Tab&) const = default;
};
ORVEL_RECORD(Tab, id, name, unread)

}  // namespace orvel_core::list
