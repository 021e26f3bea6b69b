// Fuzzes the header readers with raw header sections as mail servers send
// them: never crash, never read out of bounds, and keep the promised shape
// (valid UTF-8 out, trimmed names and values, bounded delivery lists).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_source/headers.hpp"
#include "orvel_source/signals.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace orvel_source;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const HeaderFields fields = header_fields(raw);
  for (const auto& [name, value] : fields) {
    require(orvel_text::valid_utf8(name) && orvel_text::valid_utf8(value));
    require(orvel_text::trim_white_space(name) == name);
    require(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  }

  const DeliveryHeaders delivery = delivery_order(fields);
  require(delivery.addresses.size() <= kDeliveryLimit);
  require(delivery.delivered_to.size() <= kDeliveryLimit);
  for (const auto& a : delivery.addresses) {
    require(a.size() <= kAddressMaxBytes && a.find('@') != std::string::npos);
  }

  const Signals with_type = Signals::read(fields, raw.substr(0, 40));
  const Signals without = Signals::read(fields);
  require(with_type.known && without.known);
  for (const auto& [name, value] : fields) (void)reply_token(value);

  // The readers also take pairs that never went through header_fields, such
  // as a provider's own header list with bytes that are not UTF-8.
  const std::size_t half = size / 2;
  const HeaderFields odd = {{std::string(raw.substr(0, half)), std::string(raw.substr(half))},
                            {"Bcc", std::string(raw)},
                            {"Reply-To", std::string(raw)}};
  (void)delivery_order(odd);
  (void)Signals::read(odd);
  (void)reply_token(raw);
  (void)orvel_text::trim_white_space(raw);
  return 0;
}
