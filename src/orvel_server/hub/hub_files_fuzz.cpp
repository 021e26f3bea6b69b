// Fuzzes the cleaning of the names and media types that uploads bring, and
// one put and take: never crash; a cleaned text is never empty, holds no
// control character (and, for a name, no slash of either kind) and has no
// white space at either end; what was put comes back once, unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_server/hub/files.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_clean(std::string_view text, bool name) {
  require(!text.empty());
  require(orvel_text::trim_white_space(text).size() == text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = orvel_text::decode(text, i);
    require(!orvel_text::is_control(d.c));
    if (name) require(d.c != U'/' && d.c != U'\\');
    i += d.len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // name NUL media type NUL bytes
  const auto a = in.find('\0');
  const std::string_view name = in.substr(0, a);
  const std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  const auto b = rest.find('\0');
  const std::string_view mime = rest.substr(0, b);
  const std::string_view bytes = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  const std::string clean_name = orvel_server::hub::clean_name(name);
  const std::string clean_mime = orvel_server::hub::clean_mime(mime);
  check_clean(clean_name, true);
  check_clean(clean_mime, false);
  require(orvel_server::hub::clean_name(clean_name) == clean_name);

  orvel_server::hub::Files files;
  auto id = files.put(name, mime, orvel_server::hub::Content::bytes(std::string(bytes)));
  require(id.has_value());
  auto taken = files.take(*id);
  require(taken && taken->name == clean_name && taken->mime == clean_mime && taken->bytes == bytes);
  require(!files.take(*id));
  return 0;
}
