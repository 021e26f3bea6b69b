// Attachments of received messages made files: the owner checks the part,
// answers from the cache when it holds the part, and otherwise starts a job
// that streams the part from its source into the cache folder; the job's
// end records the cached file and answers. A save copies the cached file to
// the person's destination; the cached file itself is never moved.

#include "orvel_engine/worker/mail/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_mail/safe_filename.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/attachment_cache.hpp"
#include "orvel_store/intake/intake.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orvel_api::answer::Answer;
using orvel_api::reader::TransferProgress;
using orvel_api::reader::TransferStage;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::FailureKind;
using orvel_source::SourceError;

namespace attach {

Fault refusal(FailureKind kind, orvel_domain::statics::Kept reason) {
  return orvel_api::fault::client_fault(kind, reason);
}

FileSink::FileSink(int fd, std::uint64_t request, std::uint64_t expected,
                   orvel_core::task::BroadcastSender<TransferProgress> transfers)
    : fd_(fd), request_(request), expected_(expected), transfers_(std::move(transfers)) {}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

orvel_source::Pending<void> FileSink::write(std::span<const std::byte> bytes) {
  if (written_ + bytes.size() > kPartLimit) co_return Err(SourceError(SourceError::Limit{}));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A disk that takes no more ends the fetch as a part too large to keep.
    if (n <= 0) co_return Err(SourceError(SourceError::Limit{}));
    done += static_cast<std::size_t>(n);
  }
  if (head_.size() < kHeadBytes) {
    const auto take = std::min(kHeadBytes - head_.size(), bytes.size());
    head_.append(reinterpret_cast<const char*>(bytes.data()), take);
  }
  written_ += bytes.size();
  transfers_.send(TransferProgress{request_, written_, std::max(written_, expected_), TransferStage::Fetching});
  co_return Result<void, SourceError>();
}

bool FileSink::finish() {
  const bool synced = ::fsync(fd_) == 0;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  return synced && closed;
}

std::optional<std::string> sniff(std::string_view head, std::string_view mime) {
  static constexpr std::pair<std::string_view, std::string_view> kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"PK\x03\x04", "application/zip"},
      {"BEGIN:VCALENDAR", "text/calendar"},
  };
  for (const auto& [magic, type] : kMagic)
    if (head.starts_with(magic)) return std::string(type);
  // A message part is a message whatever its first line says.
  if (mime == "message/rfc822") return std::string(mime);
  return std::nullopt;
}

namespace {

// Owns one open file or folder.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Closes now; false when closing failed.
  bool close() {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
  }

 private:
  int fd_;
};

// Copies all of `from`, from its start, to where `to` stands.
bool copy_all(int from, int to) {
  std::vector<char> buffer(1 << 16);
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    at += n;
  }
}

// The save's copy: the cached bytes, rw-r--r-- (a failure to set that
// leaves the mask's mode), on disk.
bool fill(int cached, int copy) {
  if (!copy_all(cached, copy)) return false;
  (void)::fchmod(copy, 0644);
  return ::fsync(copy) == 0;
}

// Whether a failed link says the file system makes no hard links.
bool no_hard_links(int error) { return error == EPERM || error == EOPNOTSUPP || error == EXDEV; }

// Creates `name` in `folder`, failing when it exists, and copies `copy`
// into it; answers 0 or the error. The bytes go through the file made here,
// never through the name, which someone may have made a link meanwhile.
int copy_new(int copy, int folder, const std::string& name) {
  OpenFile out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd() < 0) return errno;
  struct stat made {};
  const bool known = ::fstat(out.fd(), &made) == 0;
  if (fill(copy, out.fd()) && out.close()) return 0;
  // Only the file made here is taken away again.
  struct stat there {};
  if (known && ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == made.st_dev &&
      there.st_ino == made.st_ino)
    ::unlinkat(folder, name.c_str(), 0);
  return EIO;
}

// Puts the filled copy in place under `name` without replacing anything,
// given how linking it there went.
Result<void, Fault> placed(int failed, int copy, int folder, const std::string& name) {
  if (no_hard_links(failed)) failed = copy_new(copy, folder, name);
  if (failed == EEXIST) return Err(refusal(FailureKind::InvalidRequest, "fileExists"));
  if (failed != 0) return Err(Fault(Fault::Storage{}));
  return {};
}

// While a save's temporary file has a name in the person's folder, a link
// to it waits in the cache folder under a name the start's cleanup takes,
// so that a process that dies meanwhile leaves no temporary for good.
class TemporaryNote {
 public:
  TemporaryNote(const fs::path& cache, const fs::path& temporary)
      : note_(cache / ("partial-save-" + orvel_mail::new_id())) {
    std::error_code ec;
    const fs::path target = fs::absolute(temporary, ec);
    if (!ec) fs::create_symlink(target, note_, ec);
    if (ec) note_.clear();  // a note is a help after a crash, not a condition of saving
  }
  TemporaryNote(const TemporaryNote&) = delete;
  TemporaryNote& operator=(const TemporaryNote&) = delete;
  ~TemporaryNote() {
    std::error_code ignored;
    if (!note_.empty()) fs::remove(note_, ignored);
  }

 private:
  fs::path note_;
};

// Removes a named temporary file when the save is over, whichever way.
class TemporaryName {
 public:
  TemporaryName(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  const char* c_str() const { return name_.c_str(); }
  // The name is no longer the save's to remove.
  void forget() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

}  // namespace

Result<void, Fault> save_copy(const fs::path& cached, const fs::path& destination, bool overwrite) {
  std::error_code ec;
  const fs::path folder = destination.parent_path();
  if (folder.empty() || !fs::is_directory(folder, ec)) return Err(refusal(FailureKind::InvalidRequest, "noSuchFolder"));
  // Everything happens in the folder as opened here, whatever its path
  // names meanwhile.
  OpenFile dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  OpenFile from(::open(cached.c_str(), O_RDONLY | O_CLOEXEC));
  const std::string name = destination.filename().string();
  if (dir.fd() < 0 || from.fd() < 0 || name.empty()) return Err(Fault(Fault::Storage{}));

  // A file without a name, linked in place once whole, leaves nothing
  // behind whenever the process stops.
  if (!overwrite) {
    OpenFile copy(::openat(dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (copy.fd() >= 0) {
      if (!fill(from.fd(), copy.fd())) return Err(Fault(Fault::Storage{}));
      const std::string self = "/proc/self/fd/" + std::to_string(copy.fd());
      const int failed = ::linkat(AT_FDCWD, self.c_str(), dir.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
      // Without /proc the file cannot be linked this way; a named one can.
      if (failed != ENOENT) return placed(failed, copy.fd(), dir.fd(), name);
    }
    // A file system without such files takes a named one too.
  }

  // A replacement needs a name to rename.
  const std::string temporary_name = ".orvel-save-" + orvel_mail::new_id();
  const TemporaryNote note(cached.parent_path(), folder / temporary_name);
  TemporaryName temporary(dir.fd(), temporary_name);
  OpenFile copy(::openat(dir.fd(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (copy.fd() < 0) {
    temporary.forget();  // someone else's file, if anything
    return Err(Fault(Fault::Storage{}));
  }
  if (!fill(from.fd(), copy.fd())) return Err(Fault(Fault::Storage{}));
  if (overwrite) {
    if (::renameat(dir.fd(), temporary.c_str(), dir.fd(), name.c_str()) != 0) return Err(Fault(Fault::Storage{}));
    temporary.forget();
    return {};
  }
  // A link never replaces an existing file, and the destination appears whole.
  const int failed = ::linkat(dir.fd(), temporary.c_str(), dir.fd(), name.c_str(), 0) == 0 ? 0 : errno;
  return placed(failed, copy.fd(), dir.fd(), name);
}

void clean_partial(const fs::path& profile) {
  std::error_code ec;
  fs::directory_iterator it(orvel_store::attachments_folder(profile), ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (!entry.path().filename().string().starts_with("partial-")) continue;
    std::error_code ignored;
    // A save's note: the temporary file it points at goes first, and
    // nothing else a note may point at.
    if (entry.is_symlink(ignored)) {
      const fs::path temporary = fs::read_symlink(entry.path(), ignored);
      if (!ignored && temporary.filename().string().starts_with(".orvel-save-")) fs::remove(temporary, ignored);
    }
    fs::remove(entry.path(), ignored);
  }
}

}  // namespace attach

namespace {

using attach::refusal;

// The name shown for a part the message gave no file name.
std::string unnamed_part(std::string_view mime) {
  const auto slash = mime.find('/');
  std::string base = mime.starts_with("image/") ? "image" : mime == "message/rfc822" ? "message" : "attachment";
  if (mime == "text/calendar") return "invitation-1.ics";
  if (slash == std::string_view::npos || slash + 1 >= mime.size()) return base + "-1";
  std::string ext(mime.substr(slash + 1));
  if (ext == "jpeg") ext = "jpg";
  if (ext == "rfc822") ext = "eml";
  if (ext == "octet-stream") return base + "-1";
  return orvel_mail::safe_filename(base + "-1." + ext);
}

Fault fetch_fault(const SourceError& e) {
  if (std::holds_alternative<SourceError::Unsupported>(e.v))
    return refusal(FailureKind::Permission, orvel_source::reasons::kAttachmentUnavailable);
  if (std::holds_alternative<SourceError::Limit>(e.v)) return refusal(FailureKind::Limit, orvel_source::reasons::kAttachmentTooLarge);
  return Fault::from(e);
}

// Streams the part into its partial file and moves it into the cache
// folder; touches nothing of the worker.
asio::awaitable<Done> fetch_job(std::shared_ptr<SourceOpener> opener, Remote where, fs::path profile,
                                std::uint64_t request, attach::Job job,
                                orvel_core::task::BroadcastSender<TransferProgress> transfers) {
  auto fetched = [&]() -> asio::awaitable<Result<attach::Fetched, Fault>> {
    auto opened = co_await opener->source(where, profile);
    if (!opened) co_return Err(std::move(opened).error());
    const int fd = ::open(job.partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) co_return Err(Fault(Fault::Storage{}));
    attach::FileSink sink(fd, request, job.expected, transfers);
    const orvel_source::PartRequest asked{job.message, job.part, attach::kPartLimit};
    auto wrote = co_await (*opened)->fetch_part(asked, sink);
    std::error_code ec;
    if (!wrote) {
      fs::remove(job.partial, ec);
      co_return Err(fetch_fault(wrote.error()));
    }
    if (!sink.finish()) co_return Err(Fault(Fault::Storage{}));  // the partial file stays for the next start
    if (wrote->written != sink.written()) {
      fs::remove(job.partial, ec);
      co_return Err(refusal(FailureKind::InvalidResponse, "partLength"));
    }
    fs::rename(job.partial, orvel_store::attachments_folder(profile) / job.file, ec);
    if (ec) co_return Err(Fault(Fault::Storage{}));
    co_return attach::Fetched{job.file, attach::sniff(sink.head(), job.mime), sink.written()};
  };
  auto outcome = co_await fetched();
  co_return Done(Done::Attachment{request, std::move(job), std::move(outcome)});
}

}  // namespace

void MailActions::progress(std::uint64_t request, std::uint64_t received, std::optional<std::uint64_t> total,
                           TransferStage stage) {
  if (needs_.transfers().send(TransferProgress{request, received, total, stage}) > 0) {
    if (const auto& wake = needs_.wake()) wake();
  }
}

Result<void, Fault> MailActions::attachment(std::uint64_t request, const orvel_api::list::Key& key,
                                            const std::string& message, const std::string& part,
                                            std::optional<attach::Target> target) {
  auto found = owner_.store().intake().attachment_part(key.account, key.id, message, part);
  if (!found) {
    if (std::holds_alternative<orvel_store::Error::Invalid>(found.error().v)) return Err(Fault(Fault::Stale{}));
    return Err(orvel_store::to_fault(found.error()));
  }
  if (found->size > attach::kPartLimit) return Err(refusal(FailureKind::Limit, orvel_source::reasons::kAttachmentTooLarge));
  attach::Job job;
  job.key = key;
  job.message = message;
  job.part = part;
  job.mime = found->mime;
  job.expected = found->size;
  // The name is the message's, made safe: it names a file, never a place.
  job.name = found->filename ? orvel_mail::safe_filename(*found->filename) : unnamed_part(found->mime);
  if (target) {
    std::error_code ec;
    // A folder takes the file under its safe name; any other path is the file itself.
    if (fs::is_directory(target->to, ec)) target->to /= job.name;
    job.target = std::move(target);
  }

  auto cached =
      owner_.store().intake().cached_attachment(owner_.profile(), key.account, message, part);
  if (!cached) return Err(orvel_store::to_fault(cached.error()));
  if (*cached) {
    const auto& c = **cached;
    progress(request, c.bytes, c.bytes, TransferStage::Cached);
    owner_.reply(request, deliver(request, job, c.path, c.bytes, c.detected));
    return {};
  }

  Remote where;
  if (needs_.sync_runs().watches.contains(key.account)) {
    auto r = needs_.remote(key.account);
    if (!r) return Err(std::move(r).error());
    where = std::move(*r);
  } else {
    auto demo = owner_.store().account_book().synthetic_key(key.account);
    if (!demo) return Err(orvel_store::to_fault(demo.error()));
    if (!*demo) return Err(refusal(FailureKind::Permission, orvel_source::reasons::kAttachmentUnavailable));
    auto demo_row = owner_.store().demo();
    if (!demo_row) return Err(refusal(FailureKind::Permission, orvel_source::reasons::kAttachmentUnavailable));
    where.account = key.account;
    where.kind = Remote::Kind::Synthetic;
    where.demo = std::move(*demo_row);
  }

  const fs::path folder = orvel_store::attachments_folder(owner_.profile());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err(Fault(Fault::Storage{}));
  job.file = orvel_mail::new_id() + ".bin";
  job.partial = folder / ("partial-" + job.file);
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  progress(request, 0, job.expected, TransferStage::Fetching);
  const fs::path partial = job.partial;
  auto abort = owner_.jobs().spawn(rt->executor(), fetch_job(needs_.sync_runs().opener(), std::move(where),
                                                             owner_.profile(), request, std::move(job),
                                                             needs_.transfers()));
  needs_.keep_attachment_save(request, std::move(abort), partial);
  return {};
}

void MailActions::finish_attachment(Done::Attachment& done) {
  // No entry: the fetch was cancelled, and the cancel answered.
  if (!needs_.end_attachment_save(done.request)) return;
  const auto& job = done.job;
  auto answer = [&]() -> Outcome {
    if (!done.outcome) return Err(done.outcome.error());
    const auto& f = *done.outcome;
    if (auto r = owner_.store().intake().remember_attachment(
            owner_.profile(), job.key.account, job.message, job.part, f.file, f.bytes, f.detected);
        !r)
      return Err(orvel_store::to_fault(r.error()));
    const auto saved = orvel_store::attachments_folder(owner_.profile()) / f.file;
    if (auto r = owner_.store().intake().remember_file_facts(job.key.account, job.message, job.part,
                                                             f.detected ? *f.detected : job.mime, saved);
        !r)
      log::note("store: remember_file_facts failed", r.error());
    if (auto r = owner_.changed({job.key.account}, {job.key}, Changed{.reader = true}); !r)
      log::note("change not announced", r.error());
    return deliver(done.request, job, saved, f.bytes, f.detected);
  }();
  if (!answer) progress(done.request, 0, std::nullopt, TransferStage::Failed);
  owner_.reply(done.request, std::move(answer));
}

Outcome MailActions::deliver(std::uint64_t request, const attach::Job& job, const fs::path& path, std::uint64_t bytes,
                             const std::optional<std::string>& detected) {
  if (job.target) {
    if (auto r = attach::save_copy(path, job.target->to, job.target->overwrite); !r) return Err(std::move(r).error());
  }
  progress(request, bytes, bytes, TransferStage::Done);
  orvel_api::reader::AttachmentFile file;
  file.name = job.name;
  file.mime = job.mime;
  file.detected = detected;
  file.bytes = bytes;
  file.path = path;
  if (job.target) file.saved_to = orvel_api::path::Path(job.target->to);
  return Outcome(Answer(Answer::Attachment{std::move(file)}));
}

}  // namespace orvel_engine::worker
