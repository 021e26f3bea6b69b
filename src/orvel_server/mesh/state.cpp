#include "orvel_server/mesh/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_mesh/key_file.hpp"
#include "orvel_server/mesh/tls.hpp"
#include "orvel_server/owner_file.hpp"
#include "orvel_server/secrets.hpp"

namespace orvel_server::mesh {

namespace {

namespace id = orvel_mesh::identity;
namespace list = orvel_mesh::list;
using orvel_core::Err;

// Bytes that are wiped when they end, whichever way the function leaves.
struct Wiped {
  std::string bytes;
  ~Wiped() { orvel_core::wipe_bytes(bytes.data(), bytes.size()); }
};

std::shared_ptr<const tls::Own> certificate(const id::Identity& identity) {
  auto made = tls::Own::make(identity);
  if (!made) return nullptr;
  return std::make_shared<const tls::Own>(std::move(*made));
}

}  // namespace

std::string_view word(OffReason reason) {
  switch (reason) {
    case OffReason::Unsupported: return "unsupported";
    case OffReason::Copied: return "copied";
    case OffReason::OtherComputer: return "other_computer";
    case OffReason::Unreadable: return "unreadable";
    case OffReason::NoMachine: return "no_machine";
  }
  return "unsupported";
}

std::string Own::id() const { return identity ? std::string(identity->id()) : std::string(); }

const list::Server* Own::self() const {
  const std::string me = id();
  for (const auto& s : list.settled_servers)
    if (s.id == me) return &s;
  return nullptr;
}

std::vector<const list::Server*> Own::others() const {
  const std::string me = id();
  std::vector<const list::Server*> out;
  for (const auto& s : list.settled_servers)
    if (s.id != me) out.push_back(&s);
  return out;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

orvel_core::Result<std::optional<std::string>, IoError> read_private(const std::filesystem::path& path,
                                                                     std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    // A symbolic link is not the private file it stands in for.
    if (errno == ELOOP) return Err(IoError::of(std::errc::invalid_argument, "not a regular file"));
    return Err(IoError::of(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(IoError::of(errno));
  if (!S_ISREG(st.st_mode)) return Err(IoError::of(std::errc::invalid_argument, "not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return Err(IoError::of(std::errc::invalid_argument, "the file is too large"));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return Err(IoError::of(errno));
  Wiped buffer;
  buffer.bytes.resize(limit + 1);
  std::size_t got = 0;
  while (got < buffer.bytes.size()) {
    const ssize_t n = ::read(fd, buffer.bytes.data() + got, buffer.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(IoError::of(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return Err(IoError::of(std::errc::invalid_argument, "the file is too large"));
  std::string out(buffer.bytes.data(), got);
  return std::optional<std::string>(std::move(out));
}

orvel_core::Result<void, IoError> write_private(const std::filesystem::path& dir, std::string_view name,
                                                std::string_view bytes) {
  auto suffix = secrets::random_bytes(8);
  if (!suffix) return Err(IoError::of(std::errc::io_error, "no random source"));
  const std::string temp = std::string(name) + "." + id::base64url(*suffix) + ".tmp";
  return write_owner_only(dir / temp, dir / std::string(name), bytes);
}

std::string stored_text(const Own& own) {
  Stored s;
  s.version = 1;
  s.list = id::base64url(own.list.to_bytes());
  s.reach = own.reach;
  s.compared_ms = own.compared_ms;
  s.removed = own.removed;
  s.removed_by = own.removed_by;
  s.name = own.name;
  s.revision = own.list.version;
  return orvel_core::json::to_text(s);
}

orvel_core::Result<void, IoError> save(const std::filesystem::path& dir, const Own& own) {
  return write_private(dir, kStateFile, stored_text(own));
}

orvel_core::Result<Own, OffReason> begin(const std::filesystem::path& dir, const reach::Computer& computer) {
  if (!computer.machine) return Err(OffReason::NoMachine);
  auto generated = id::Identity::generate();
  if (!generated) return Err(OffReason::Unreadable);
  auto sealed = orvel_mesh::seal_key(generated->pkcs8.expose(), *computer.machine);
  if (!sealed) return Err(OffReason::Unreadable);
  auto identity = std::make_shared<const id::Identity>(std::move(generated->identity));
  Own own;
  own.list = list::List::found(*identity, computer.name, computer.kind, now_ms());
  own.tls = certificate(*identity);
  if (!own.tls) return Err(OffReason::Unreadable);
  own.identity = std::move(identity);
  own.reach = {.tailnet = true, .lan = false};
  if (!write_private(dir, kKeyFile, sealed->expose())) return Err(OffReason::Unreadable);
  if (!save(dir, own)) return Err(OffReason::Unreadable);
  return own;
}

orvel_core::Result<Own, OffReason> opened(const std::filesystem::path& dir, const reach::Computer& computer,
                                          bool copied, bool confirmed) {
  if (copied && !confirmed) return Err(OffReason::Copied);
  auto key_read = read_private(dir / kKeyFile, kKeyFileLimit);
  auto state_read = read_private(dir / kStateFile, kStateFileLimit);
  Wiped key_text, state_text;
  if (key_read && *key_read) key_text.bytes = std::move(**key_read);
  if (state_read && *state_read) state_text.bytes = std::move(**state_read);

  if ((state_read && !*state_read) || copied) return begin(dir, computer);
  if (!computer.machine) return Err(OffReason::NoMachine);
  if (!key_read || !*key_read || !state_read) return Err(OffReason::Unreadable);

  auto identity = orvel_mesh::open_key(key_text.bytes, *computer.machine);
  if (!identity)
    return Err(identity.error() == orvel_mesh::Error::OtherMachine ? OffReason::OtherComputer
                                                                    : OffReason::Unreadable);
  auto stored = orvel_core::json::from_bytes<Stored>(state_text.bytes);
  if (!stored || stored->version != 1) return Err(OffReason::Unreadable);
  auto document = id::from_base64url(stored->list);
  if (!document) return Err(OffReason::Unreadable);
  auto read = list::List::from_bytes(
      std::string_view(reinterpret_cast<const char*>(document->data()), document->size()));
  if (!read) return Err(OffReason::Unreadable);

  Own own;
  own.list = std::move(*read);
  own.list.resume(stored->revision);
  own.identity = std::make_shared<const id::Identity>(std::move(*identity));
  if (const auto* me = own.self(); me && !(me->key == own.identity->public_key()))
    return Err(OffReason::Unreadable);
  own.tls = certificate(*own.identity);
  if (!own.tls) return Err(OffReason::Unreadable);
  own.compared_ms = stored->compared_ms;
  own.saved_compared_ms = stored->compared_ms;
  own.removed_by = stored->removed_by;
  own.name = stored->name;
  own.reach = stored->reach;
  own.removed = stored->removed || own.self() == nullptr;
  return own;
}

std::string display_name(const list::Server& server) {
  return orvel_api::mesh::clean(server.facts.name.empty() ? server.name : server.facts.name);
}

std::optional<std::string> only_other(const Own& own) {
  const auto others = own.others();
  if (others.size() != 1) return std::nullopt;
  return display_name(*others.front());
}

}  // namespace orvel_server::mesh
