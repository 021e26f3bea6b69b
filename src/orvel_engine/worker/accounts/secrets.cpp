// Owner-only credential files: one file per handle, exactly the secret's
// bytes, written through a temporary file and a rename under a lock on the
// folder, so a file is never half written.

#include "orvel_engine/worker/accounts/secrets.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvel_source/error.hpp"

namespace orvel_engine::worker::secrets {

namespace fs = std::filesystem;
using orvel_core::Err;
using orvel_core::SecretText;

namespace {

constexpr std::string_view kNoService =
    "No Secret Service is available; run orvelctl --profile PATH credentials file on the server to store passwords "
    "in private files.";

SecretError plain(std::string_view text) { return SecretError{false, std::string(text)}; }

SecretError io(std::string_view what, const fs::path& path, int err) {
  return SecretError{false, std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

// A file descriptor closed when it ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

Result<void> private_dir(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Err(io("cannot read", path, errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid())
    return Err(plain("credential storage requires an owner-only directory (0700)"));
  return {};
}

fs::path temporary(const fs::path& file) {
  fs::path t = file;
  t += ".new";
  return t;
}

Result<void> unlink_quiet(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(io("cannot remove", path, errno));
  return {};
}

// The folder's lock, held while the returned handle lives.
Result<std::unique_ptr<Fd>> lock_directory(const fs::path& file) {
  const fs::path dir = file.parent_path();
  if (dir.empty()) return Err(plain("missing credential directory"));
  auto fd = std::make_unique<Fd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd->ok()) return Err(io("cannot open", dir, errno));
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Err(io("cannot lock", dir, errno));
  }
  return fd;
}

Result<std::unique_ptr<Fd>> open_file(const fs::path& file) {
  auto fd = std::make_unique<Fd>(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd->ok()) return Err(io("cannot open", file, errno));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Err(io("cannot read", file, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxSecret) || (st.st_mode & 0777) != 0600 ||
      st.st_uid != ::geteuid())
    return Err(plain("credential file must be an owner-only regular file (0600)"));
  return fd;
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& file) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(io("cannot write", file, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool handle_form(std::string_view handle) noexcept {
  if (handle.size() != 36) return false;
  for (char c : handle) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

Result<SecretStore> open(const fs::path& profile, std::string_view handle, std::string_view /*host*/, bool fixture,
                         bool fixture_file) {
  // The handle becomes a file name: only its own form may pass.
  if (!handle_form(handle)) return Err(plain("invalid credential handle"));
  if (fixture || fixture_file) return Err(plain("a test profile's credentials: this build has no test mode"));
  const fs::path files = profile / kFilesFolder;
  struct stat st {};
  if (::lstat(files.c_str(), &st) != 0) {
    if (errno == ENOENT) return Err(SecretError{true, std::string(kNoService)});
    return Err(io("cannot read", files, errno));
  }
  if (auto r = private_dir(profile); !r) return Err(std::move(r).error());
  if (auto r = private_dir(files); !r) return Err(std::move(r).error());
  return SecretStore(files / std::string(handle));
}

Result<void> enable_files(const fs::path& profile) {
  if (auto r = private_dir(profile); !r) return r;
  const fs::path files = profile / kFilesFolder;
  if (::mkdir(files.c_str(), 0700) != 0 && errno != EEXIST) return Err(io("cannot create", files, errno));
  if (auto r = private_dir(files); !r) return r;
  Fd dir(::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return Err(io("cannot open", profile, errno));
  if (::fsync(dir.get()) != 0) return Err(io("cannot flush", profile, errno));
  return {};
}

Result<SecretText> SecretStore::get() const {
  ORVEL_TRY_ASSIGN(auto fd, open_file(file_));
  SecretText out;
  std::string buffer(kMaxSecret + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      orvel_core::wipe_bytes(buffer.data(), buffer.size());
      return Err(io("cannot read", file_, errno));
    }
    if (n == 0 || got + static_cast<std::size_t>(n) == buffer.size()) {
      got += static_cast<std::size_t>(n);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  const bool too_long = got > kMaxSecret;
  if (!too_long) out.assign(std::string_view(buffer.data(), got));
  orvel_core::wipe_bytes(buffer.data(), buffer.size());
  if (too_long) return Err(plain("credential is too long"));
  return out;
}

Result<void> SecretStore::save(const SecretText& secret, bool replace) {
  ORVEL_TRY_ASSIGN(auto lock, lock_directory(file_));
  const fs::path tmp = temporary(file_);
  ORVEL_TRY(unlink_quiet(tmp));
  if (secret.size() > kMaxSecret) return Err(plain("credential is too long"));
  if (replace) ORVEL_TRY(open_file(file_));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.ok()) return Err(io("cannot create", tmp, errno));
  Result<void> written = write_all(fd.get(), secret.expose(), tmp);
  if (written && ::fsync(fd.get()) != 0) written = Err(io("cannot flush", tmp, errno));
  if (written && ::rename(tmp.c_str(), file_.c_str()) != 0) written = Err(io("cannot rename", tmp, errno));
  if (!written) {
    if (auto r = unlink_quiet(tmp); !r) return r;
    return written;
  }
  if (::fsync(lock->get()) != 0) return Err(io("cannot flush", file_.parent_path(), errno));
  return {};
}

Result<void> SecretStore::remove() {
  ORVEL_TRY_ASSIGN(auto lock, lock_directory(file_));
  ORVEL_TRY(unlink_quiet(temporary(file_)));
  if (::unlink(file_.c_str()) != 0) return Err(io("cannot remove", file_, errno));
  if (::fsync(lock->get()) != 0) return Err(io("cannot flush", file_.parent_path(), errno));
  return {};
}

orvel_api::fault::Fault account_fault(const SecretError& error) {
  using orvel_api::fault::Fault;
  if (!error.no_service) return Fault(Fault::Credentials{});
  orvel_source::ProviderFailure f;
  f.kind = orvel_source::FailureKind::Unavailable;
  f.reason = orvel_domain::statics::Kept("noSecretService");
  f.domain = orvel_domain::statics::Kept("client");
  return Fault(Fault::Provider{std::move(f)});
}

}  // namespace orvel_engine::worker::secrets
