// The one-click unsubscribe check: the message's header block read from the
// server, then judged without the session lock.

#include "source_imap/one_click.hpp"

#include <vector>

#include "orvel_source/domain.hpp"
#include "orvel_source/headers.hpp"
#include "orvel_text/ascii.hpp"
#include "source_imap/address.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

bool OneClickTrust::operator()(std::string_view authserv_id) const {
  if (trusted_domain) {
    const std::optional<std::string> domain = os::domain::registrable(authserv_id);
    if (domain && *domain == *trusted_domain) return true;
  }
  if (loopback_fixture) {
    return orvel_text::ascii_iequals(authserv_id, host) ||
           orvel_text::ascii_iequals(authserv_id, "localhost");
  }
  return false;
}

std::optional<std::string> one_click_domain(std::string_view header, const OneClickTrust& trust) {
  const os::HeaderFields fields = os::header_fields(header.substr(0, kOneClickHeaderLimit));
  std::vector<std::string_view> signatures;
  std::vector<std::string_view> results;
  for (const auto& [name, value] : fields) {
    if (orvel_text::ascii_iequals(name, "DKIM-Signature")) signatures.push_back(value);
    if (orvel_text::ascii_iequals(name, "Authentication-Results")) results.push_back(value);
  }
  const os::domain::Trust test = [&](std::string_view id) { return trust(id); };
  return os::domain::one_click_signed(signatures, results, test);
}

Pending<std::optional<std::string>> Imap::one_click_signature(std::string_view entry) {
  std::string header;
  {
    auto state = co_await lock_state();
    auto where = co_await examined_entry(*this, *state, entry);
    if (!where) co_return Err(std::move(where).error());
    auto reply = co_await state->wire.query_inner(
        "UID FETCH " + std::to_string(where->uid) + " (UID BODY.PEEK[HEADER])",
        wire::ReplyMode::Plain);
    if (!reply) co_return Err(std::move(reply).error());
    for (wire::Data& d : reply->data) {
      if (d.kind != wire::Data::Kind::Fetch) continue;
      // Another message's header must never decide for this one, whatever
      // else its response carries.
      std::optional<uint32_t> uid;
      for (const wire::FetchItem& item : d.items) {
        if (item.name == "UID") {
          uid = decimal_u32(item.value.text);
          break;
        }
      }
      if (uid && *uid != where->uid) continue;
      for (wire::FetchItem& item : d.items) {
        if (item.name == "BODY[HEADER]" && !item.origin &&
            item.value.kind != wire::Value::Kind::Nil)
          header = std::move(item.value.text);
      }
    }
  }
  co_return one_click_domain(header, OneClickTrust{trusted_domain(), loopback_fixture, host});
}

}  // namespace source_imap
