#include "orvel_server/mesh/reach.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "orvel_text/space.hpp"

namespace orvel_server::mesh::reach {

namespace {

// A small system file whole, or none; at most 4 KiB is read.
std::optional<std::string> small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

Computer computer(const std::filesystem::path& root) {
  Computer c;
  if (auto name = small_file(root / "etc/hostname")) c.name = *name;
  if (auto id = small_file(root / "etc/machine-id")) {
    std::string trimmed(orvel_text::trim_white_space(*id));
    if (trimmed.size() >= 16) c.machine = std::move(trimmed);
  }
  std::error_code ec;
  if (std::filesystem::exists(root / "sys/class/power_supply/BAT0", ec) ||
      std::filesystem::exists(root / "sys/class/power_supply/BAT1", ec))
    c.kind = orvel_mesh::list::Kind::Portable;
  return c;
}

}  // namespace orvel_server::mesh::reach
