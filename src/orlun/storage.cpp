#include "orlun/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orlun/paths.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/json/writer.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_text/utf8.hpp"

namespace orlun::storage {

namespace fs = std::filesystem;
using error::Error;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A path as people read it: bytes that are not UTF-8 as replacement characters.
std::string shown(const fs::path& path) {
  std::string out;
  orvel_text::append_lossy_utf8(out, path.native());
  return out;
}

Error io(std::string_view what, const fs::path& path, std::error_code error) {
  return Error::Io{std::string(what) + " " + shown(path), error};
}

bool valid_profile(std::string_view name) {
  auto letter_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty() || name.size() > 63) return false;
  if (!letter_or_digit(name.front()) || !letter_or_digit(name.back())) return false;
  for (char c : name)
    if (!letter_or_digit(c) && c != '-') return false;
  return true;
}

// mkdir -p with each new directory 0700; existing ones are left as they are.
std::error_code make_dirs(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int first = errno;
  if (first == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return {EEXIST, std::generic_category()};
  }
  if (first != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return {first, std::generic_category()};
  if (std::error_code parent = make_dirs(dir.parent_path())) return parent;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return last_error();
}

std::string pretty(const char* const (&names)[3], const std::string* const (&values)[3]) {
  std::string out = "{\n";
  for (int i = 0; i < 3; ++i) {
    out += "  ";
    orvel_core::json::append_quoted(out, names[i]);
    out += ": ";
    orvel_core::json::append_quoted(out, *values[i]);
    out += i < 2 ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

std::string token_text(const std::string& token) { return token + "\n"; }

std::string trimmed(const std::string& text) { return std::string(orvel_core::unicode::trim(text)); }

}  // namespace

std::string to_json(const PendingFile& r) {
  return pretty({"id", "hostname", "csr"}, {&r.id, &r.hostname, &r.csr});
}

std::string to_json(const TunnelFile& r) {
  return pretty({"id", "hostname", "certificateExpiry"}, {&r.id, &r.hostname, &r.certificate_expiry});
}

orvel_core::Result<PendingFile, orvel_core::json::Error> read_pending_file(std::string_view text) {
  return orvel_core::json::from_text<PendingFile>(text);
}

orvel_core::Result<TunnelFile, orvel_core::json::Error> read_tunnel_file(std::string_view text) {
  return orvel_core::json::from_text<TunnelFile>(text);
}

Result<void> write_secret(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary.replace_extension("tmp-" + std::to_string(::getpid()));
  auto failed = [&](std::error_code e) { return orvel_core::Err(io("writing", path, e)); };
  // Never through a link put in the temporary file's place, and owner only
  // even when a temporary file of an earlier failure is reused.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fchmod(fd, 0600) != 0) return failed(last_error());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failed(last_error());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(last_error());
  return {};
}

Result<std::optional<std::string>> read_optional(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return orvel_core::Err(io("reading", path, last_error()));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return orvel_core::Err(io("reading", path, last_error()));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!orvel_text::valid_utf8(text))
    return orvel_core::Err(io("reading", path, std::make_error_code(std::errc::illegal_byte_sequence)));
  return std::optional<std::string>{std::move(text)};
}

Storage Storage::default_root() { return Storage(paths::xdg("XDG_DATA_HOME", {".local", "share"}) / "orlun"); }

Result<fs::path> Storage::profile_dir(std::string_view profile) const {
  if (!valid_profile(profile))
    return orvel_core::Err(Error::Other{"invalid profile name '" + std::string(profile) +
                                        "': use lowercase letters, numbers, and hyphens"});
  return root_ / profile;
}

Result<fs::path> Storage::ensure_dir(std::string_view profile) const {
  ORVEL_TRY_ASSIGN(fs::path dir, profile_dir(profile));
  if (std::error_code e = make_dirs(dir)) return orvel_core::Err(io("creating", dir, e));
  return dir;
}

Result<void> Storage::save_pending(std::string_view profile, const identity::PendingIdentity& pending) const {
  ORVEL_TRY_ASSIGN(fs::path dir, ensure_dir(profile));
  ORVEL_TRY(write_secret(dir / "token", token_text(pending.token)));
  ORVEL_TRY(write_secret(dir / "private-key.pem", pending.private_key));
  return write_secret(dir / "pending.json", to_json(PendingFile{pending.id, pending.hostname, pending.csr}));
}

Result<std::optional<identity::PendingIdentity>> Storage::load_pending(std::string_view profile) const {
  ORVEL_TRY_ASSIGN(fs::path dir, profile_dir(profile));
  const fs::path file = dir / "pending.json";
  ORVEL_TRY_ASSIGN(std::optional<std::string> text, read_optional(file));
  if (!text) return std::optional<identity::PendingIdentity>{};
  auto record = read_pending_file(*text);
  if (!record) return orvel_core::Err(Error::InvalidData{shown(file), record.error().text()});
  auto incomplete = [&] {
    return orvel_core::Err(Error::Other{"incomplete pending tunnel identity for '" + std::string(profile) + "'"});
  };
  ORVEL_TRY_ASSIGN(std::optional<std::string> token, read_optional(dir / "token"));
  if (!token) return incomplete();
  ORVEL_TRY_ASSIGN(std::optional<std::string> key, read_optional(dir / "private-key.pem"));
  if (!key) return incomplete();
  return std::optional<identity::PendingIdentity>{identity::PendingIdentity{
      std::move(record->id), std::move(record->hostname), trimmed(*token), std::move(*key), std::move(record->csr)}};
}

Result<void> Storage::save(std::string_view profile, const identity::Identity& identity) const {
  ORVEL_TRY_ASSIGN(fs::path dir, ensure_dir(profile));
  ORVEL_TRY(write_secret(dir / "token", token_text(identity.token)));
  ORVEL_TRY(write_secret(dir / "private-key.pem", identity.private_key));
  ORVEL_TRY(write_secret(dir / "certificate.pem", identity.certificate));
  ORVEL_TRY(write_secret(dir / "chain.pem", identity.chain));
  ORVEL_TRY(write_secret(dir / "tunnel.json",
                         to_json(TunnelFile{identity.id, identity.hostname, identity.certificate_expiry})));
  const fs::path pending = dir / "pending.json";
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT)
    return orvel_core::Err(Error::Io{"removing pending.json", last_error()});
  return {};
}

Result<std::optional<identity::Identity>> Storage::load(std::string_view profile) const {
  ORVEL_TRY_ASSIGN(fs::path dir, profile_dir(profile));
  const fs::path file = dir / "tunnel.json";
  ORVEL_TRY_ASSIGN(std::optional<std::string> text, read_optional(file));
  if (!text) return std::optional<identity::Identity>{};
  auto record = read_tunnel_file(*text);
  if (!record) return orvel_core::Err(Error::InvalidData{shown(file), record.error().text()});
  std::optional<std::string> parts[4];
  const char* const names[4] = {"token", "private-key.pem", "certificate.pem", "chain.pem"};
  for (int i = 0; i < 4; ++i) {
    ORVEL_TRY_ASSIGN(parts[i], read_optional(dir / names[i]));
    if (!parts[i])
      return orvel_core::Err(Error::Other{"incomplete tunnel identity for '" + std::string(profile) + "'"});
  }
  return std::optional<identity::Identity>{identity::Identity{
      std::move(record->id), std::move(record->hostname), trimmed(*parts[0]), std::move(*parts[1]),
      std::move(*parts[2]), std::move(*parts[3]), std::move(record->certificate_expiry)}};
}

}  // namespace orlun::storage
