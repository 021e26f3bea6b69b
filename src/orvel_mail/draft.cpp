#include "orvel_mail/draft.hpp"

namespace orvel_mail {

void json_debug(std::string& out, const Draft& d) {
  using orvel_core::json::debug;
  out += "Draft { action: ";
  debug(out, d.action);
  out += ", server: ";
  debug(out, d.server);
  out += ", other_version: ";
  debug(out, d.other_version);
  out += ", quote: ";
  debug(out, d.quote);
  out += ", from: ";
  debug(out, d.from);
  out += ", id: ";
  debug(out, d.id);
  out += ", account: ";
  debug(out, d.account);
  out += ", revision: ";
  debug(out, d.revision);
  out += ", mode: ";
  debug(out, d.mode);
  out += ", fields: ";
  debug(out, d.fields);
  out += ", thread: ";
  debug(out, d.thread);
  out += ", parent_id: ";
  debug(out, d.parent_id);
  out += ", refs: ";
  debug(out, d.refs);
  out += ", attachments: ";
  debug(out, d.attachments);
  out += " }";
}

}  // namespace orvel_mail
