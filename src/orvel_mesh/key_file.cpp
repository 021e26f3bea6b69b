#include "orvel_mesh/key_file.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "orvel_core/base64url.hpp"
#include "orvel_core/wipe.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mesh {

namespace {

constexpr std::string_view kHeader = "orvel-key-v1";
// Keeps the machine check apart from every other digest the mesh makes. The
// key files of every version carry it: it never changes.
constexpr std::string_view kMachineTag = "orvel-mach1";
static_assert(kMachineTag.size() == 11);

std::string machine_check(std::string_view binding) {
  return identity::hex(sha256({bytes_of(kMachineTag), bytes_of(binding)}));
}

bool lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

orvel_core::Result<orvel_core::SecretText, Error> seal_key(std::string_view pkcs8, std::string_view binding) {
  if (auto tried = identity::Identity::from_pkcs8(pkcs8); !tried) return orvel_core::Err(tried.error());
  std::string key_line = identity::base64url(pkcs8);
  orvel_core::WipeOnExit wipe_key_line(key_line);
  const std::string check = machine_check(binding);
  std::string text;
  orvel_core::WipeOnExit wipe_text(text);
  text.reserve(kHeader.size() + key_line.size() + check.size() + 3);
  text.append(kHeader).append("\n").append(key_line).append("\n").append(check).append("\n");
  return orvel_core::SecretText(text);
}

orvel_core::Result<identity::Identity, Error> open_key(std::string_view text, std::string_view binding) {
  if (!orvel_text::valid_utf8(text)) return orvel_core::Err(Error::Invalid);
  std::array<std::string_view, 3> lines;
  std::size_t count = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (count == lines.size()) return orvel_core::Err(Error::Invalid);
    lines[count++] = line;
  }
  if (count != lines.size() || lines[0] != kHeader) return orvel_core::Err(Error::Invalid);
  auto decoded = orvel_core::from_base64url(lines[1], false);
  if (!decoded) return orvel_core::Err(Error::Invalid);
  // Reserved to its full size before decoding, so this is its only copy.
  orvel_core::WipeOnExit wipe_decoded(*decoded);
  if (lines[2].size() != 64 || !lower_hex(lines[2])) return orvel_core::Err(Error::Invalid);
  if (lines[2] != machine_check(binding)) return orvel_core::Err(Error::OtherMachine);
  return identity::Identity::from_pkcs8(
      std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
}

}  // namespace orvel_mesh
