#include "orvel_platform/secrets.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "orvel_platform/secret_service.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

#ifndef ORVEL_APP_ID
#define ORVEL_APP_ID "app.tovra.Tovra"
#endif

namespace orvel_platform::secrets {

namespace fs = std::filesystem;
using orvel_core::Err;
using orvel_core::SecretText;

SecretError SecretError::io(int code) { return io(code, std::strerror(code)); }

namespace {

std::atomic<std::uint8_t> g_policy{static_cast<std::uint8_t>(Policy::ReadWrite)};

constexpr std::size_t kMaxSecret = 65536;
constexpr std::string_view kFilesDir = "credential-files";
constexpr std::string_view kOwnerOnlyDir = "credential storage requires an owner-only directory (0700)";
constexpr std::string_view kOwnerOnlyFile = "credential file must be an owner-only regular file (0600)";
constexpr std::string_view kTooLong = "credential is too long";
constexpr std::string_view kNoWrites = "this command doesn't write the credential store";

SecretError not_allowed(std::string_view text) { return {SecretError::Kind::NotAllowed, std::string(text)}; }

bool handle_form(std::string_view h) {
  if (h.size() != 36) return false;
  for (char c : h)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// A file descriptor closed when it ends.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> sync_fd(int fd) {
  if (::fsync(fd) != 0) return Err(SecretError::io(errno));
  return {};
}

Result<void> unlink_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(SecretError::io(errno));
  return {};
}

// The credential files of one handle, with the Secret Service item when one
// is reachable: then the secret lives there and the file is only cleared.
class AccountSecret final : public SecretStore {
 public:
  AccountSecret(fs::path file, std::unique_ptr<Keychain> keychain)
      : file_(std::move(file)), keychain_(std::move(keychain)) {}

  Result<void> put(std::string_view secret) override { return save(secret, false); }
  Result<void> replace(std::string_view secret) override { return save(secret, true); }

  Result<SecretText> get() override {
    if (keychain_) return keychain_->get();
    ORVEL_TRY_ASSIGN(auto fd, open_file());
    std::string buf(kMaxSecret + 1, '\0');
    std::size_t size = 0;
    struct Wipe {
      std::string& b;
      ~Wipe() { orvel_core::wipe_bytes(b.data(), b.size()); }
    } wipe{buf};
    while (size < buf.size()) {
      const ssize_t n = ::read(fd.fd, buf.data() + size, buf.size() - size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(SecretError::io(errno));
      }
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
    }
    if (size > kMaxSecret) return Err(SecretError::plain(std::string(kTooLong)));
    const std::string_view text(buf.data(), size);
    if (!orvel_text::valid_utf8(text))
      return Err(SecretError::io(EILSEQ, "stream did not contain valid UTF-8"));
    return SecretText(text);
  }

  Result<void> remove() override {
    ORVEL_TRY_ASSIGN(auto dir, lock_directory());
    ORVEL_TRY(unlink_file(temporary()));
    if (keychain_) {
      ORVEL_TRY(keychain_->remove());
      ORVEL_TRY(unlink_file(file_));
    } else if (::unlink(file_.c_str()) != 0) {
      return Err(SecretError::io(errno));
    }
    return sync_fd(dir.fd);
  }

 private:
  fs::path temporary() const {
    fs::path t = file_;
    t += ".new";
    return t;
  }

  Result<Fd> lock_directory() const {
    const fs::path parent = file_.parent_path();
    if (parent.empty()) return Err(SecretError::plain("missing credential directory"));
    Fd dir(::open(parent.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (dir.fd < 0) return Err(SecretError::io(errno));
    while (::flock(dir.fd, LOCK_EX) != 0)
      if (errno != EINTR) return Err(SecretError::io(errno));
    return dir;
  }

  Result<Fd> open_file() const {
    Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.fd < 0) return Err(SecretError::io(errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return Err(SecretError::io(errno));
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxSecret) ||
        (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid())
      return Err(SecretError::plain(std::string(kOwnerOnlyFile)));
    return fd;
  }

  Result<void> save(std::string_view secret, bool replacing) {
    ORVEL_TRY_ASSIGN(auto dir, lock_directory());
    const fs::path tmp = temporary();
    ORVEL_TRY(unlink_file(tmp));
    if (keychain_) {
      ORVEL_TRY(keychain_->set(secret));
      ORVEL_TRY(unlink_file(file_));
      return sync_fd(dir.fd);
    }
    if (secret.size() > kMaxSecret) return Err(SecretError::plain(std::string(kTooLong)));
    if (replacing) {
      ORVEL_TRY_ASSIGN(auto old, open_file());
    }
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.fd < 0) return Err(SecretError::io(errno));
    auto written = write_all(out.fd, secret, tmp);
    if (!written) {
      if (auto gone = unlink_file(tmp); !gone) return gone;
      return written;
    }
    return sync_fd(dir.fd);
  }

  Result<void> write_all(int fd, std::string_view secret, const fs::path& tmp) {
    std::size_t at = 0;
    while (at < secret.size()) {
      const ssize_t n = ::write(fd, secret.data() + at, secret.size() - at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(SecretError::io(errno));
      }
      at += static_cast<std::size_t>(n);
    }
    ORVEL_TRY(sync_fd(fd));
    if (::rename(tmp.c_str(), file_.c_str()) != 0) return Err(SecretError::io(errno));
    return {};
  }

  fs::path file_;
  std::unique_ptr<Keychain> keychain_;
};

class KeychainStore final : public SecretStore {
 public:
  explicit KeychainStore(std::unique_ptr<Keychain> k) : keychain_(std::move(k)) {}
  Result<void> put(std::string_view secret) override { return keychain_->set(secret); }
  Result<void> replace(std::string_view secret) override { return keychain_->set(secret); }
  Result<SecretText> get() override { return keychain_->get(); }
  Result<void> remove() override { return keychain_->remove(); }

 private:
  std::unique_ptr<Keychain> keychain_;
};

// The access policy over one inner store: reads always pass; writes only
// under ReadWrite, checked at each call.
class Governed final : public SecretStore {
 public:
  explicit Governed(std::unique_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
  Result<void> put(std::string_view secret) override {
    ORVEL_TRY(writable());
    return inner_->put(secret);
  }
  Result<void> replace(std::string_view secret) override {
    ORVEL_TRY(writable());
    return inner_->replace(secret);
  }
  Result<SecretText> get() override { return inner_->get(); }
  Result<void> remove() override {
    ORVEL_TRY(writable());
    return inner_->remove();
  }

 private:
  static Result<void> writable() {
    if (policy() != Policy::ReadWrite) return Err(not_allowed(kNoWrites));
    return {};
  }
  std::unique_ptr<SecretStore> inner_;
};

}  // namespace

Policy policy() noexcept { return static_cast<Policy>(g_policy.load()); }
void set_policy(Policy p) noexcept { g_policy.exchange(static_cast<std::uint8_t>(p)); }

std::string service_name() { return std::string(ORVEL_APP_ID) + ".imap"; }

Result<std::unique_ptr<SecretStore>> open(const fs::path& dir, std::string_view handle,
                                          std::string_view /*host*/, bool test_profile,
                                          bool fixture) {
  return open_in(dir, service_name(), handle, test_profile, fixture);
}

Result<std::unique_ptr<SecretStore>> open_in(const fs::path& dir, std::string_view service,
                                             std::string_view handle, bool test_profile,
                                             bool fixture) {
  if (!handle_form(handle)) return Err(SecretError::plain("invalid credential handle"));
  if (policy() == Policy::NoCalls) return Err(not_allowed("this command makes no credential-store call"));
  if (test_profile || fixture)
    return Err(SecretError::plain("a test profile's credentials: this build has no test mode"));

  std::unique_ptr<Keychain> keychain;
  if (auto k = Keychain::connect(std::string(service), std::string(handle))) {
    keychain = std::move(*k);
  } else if (!absent(k.error())) {
    return Err(std::move(k).error());
  }

  if (service == service_name()) {
    const fs::path files = dir / kFilesDir;
    std::error_code ec;
    const bool exists = fs::exists(files, ec);
    if (ec) return Err(SecretError::io(ec.value()));
    if (exists) {
      ORVEL_TRY(linux_files::private_dir(dir));
      ORVEL_TRY(linux_files::private_dir(files));
      return std::unique_ptr<SecretStore>(std::make_unique<Governed>(
          std::make_unique<AccountSecret>(files / std::string(handle), std::move(keychain))));
    }
  }
  if (keychain)
    return std::unique_ptr<SecretStore>(
        std::make_unique<Governed>(std::make_unique<KeychainStore>(std::move(keychain))));
  return Err(SecretError{SecretError::Kind::NoService, std::string(kNoService)});
}

Result<Place> account_place(const fs::path& dir) {
  std::error_code ec;
  const bool files = fs::exists(dir / kFilesDir, ec);
  if (ec) return Err(SecretError::io(ec.value()));
  if (!files) return Place::Keychain;
  ORVEL_TRY_ASSIGN(const bool service, linux_files::has_secret_service());
  return service ? Place::Keychain : Place::Files;
}

std::string_view reason(const SecretError& error) noexcept {
  for (const SecretError* e = &error; e; e = e->cause.get()) {
    switch (e->kind) {
      case SecretError::Kind::NoStorageAccess:
        return "keychainUnavailable";
      case SecretError::Kind::NoEntry:
        return "keychainMissing";
      case SecretError::Kind::Platform: {
        // A service that is not there says so by its error name; the message
        // holds only the error's own text.
        if (absent(*e)) return "keychainUnavailable";
        const std::string lower = orvel_text::ascii_lower(e->message);
        for (std::string_view f :
             {"org.freedesktop.secrets", "serviceunknown", "namehasnoowner", "dbus",
              "no such interface", "locked", "noresult", "cannot autolaunch", "no session",
              "connection refused", "broken pipe"})
          if (lower.find(f) != std::string::npos) return "keychainUnavailable";
        return "keychainError";
      }
      case SecretError::Kind::Other:
        return "keychainError";
      case SecretError::Kind::Io:
        return "credentialFile";
      default:
        break;
    }
  }
  return "keychainError";
}

namespace linux_files {

Result<void> private_dir(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Err(SecretError::io(errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid())
    return Err(SecretError::io(EACCES, std::string(kOwnerOnlyDir)));
  return {};
}

Result<void> enable(const fs::path& dir) {
  ORVEL_TRY(private_dir(dir));
  const fs::path files = dir / kFilesDir;
  if (::mkdir(files.c_str(), 0700) != 0 && errno != EEXIST) return Err(SecretError::io(errno));
  ORVEL_TRY(private_dir(files));
  Fd d(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (d.fd < 0) return Err(SecretError::io(errno));
  return sync_fd(d.fd);
}

Result<bool> has_secret_service() {
  auto k = Keychain::connect(service_name(), std::string());
  if (k) return true;
  if (absent(k.error())) return false;
  return Err(std::move(k).error());
}

}  // namespace linux_files

}  // namespace orvel_platform::secrets
