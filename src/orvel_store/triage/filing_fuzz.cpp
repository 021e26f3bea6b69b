// Fuzzes the bundle decision: any sender, name, subject, flags and Gmail
// categories give one of the seven bundles with at least one basis phrase,
// and the person's own mail is always "People".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_store/triage/filing.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool bundle_name(std::string_view b) {
  for (std::string_view n : {"People", "Social", "Deliveries", "Receipts", "Promotions", "Notifications", "Newsletters"})
    if (b == n) return true;
  return false;
}

}  // namespace

// The input: a flags byte, then the address, the author, the subject, the
// category and the Gmail names, separated by newlines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvel_store::filing::Evidence;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto next = [&rest] {
    const std::size_t cut = rest.find('\n');
    std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    return std::string(piece);
  };
  Evidence ev;
  ev.endpoint = next();
  if (flags & 0x80) ev.endpoint.reset();
  ev.author = next();
  ev.title = next();
  ev.category = next();
  while (!rest.empty()) ev.gmail.insert(next());
  ev.signals.known = flags & 1;
  ev.signals.list = flags & 2;
  ev.signals.unsubscribe = flags & 4;
  ev.signals.bulk = flags & 8;
  ev.signals.automatic = flags & 16;
  ev.signals.feedback = flags & 32;
  ev.signals.reply_token = flags & 64;
  ev.entries = size % 4;
  ev.senders = size % 3;

  const auto got = orvel_store::filing::classify(ev);
  require(bundle_name(got.bundle));
  require(!got.basis.empty());
  for (std::string_view phrase : got.basis) require(!phrase.empty());

  ev.mine = true;
  require(orvel_store::filing::classify(ev).bundle == "People");
  return 0;
}
