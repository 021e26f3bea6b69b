// The attachment commands of compose drafts: copying a local file or given
// bytes into the outgoing blob folder (in a job), adding, removing and
// reordering attachments, and stopping an attachment save. Owner thread.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cstdio>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/drafts/out_files.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_mail/safe_filename.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_store/drafts_blobs.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/attachment_cache.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace blobs = orvel_store::blobs;
namespace reasons = orvel_source::reasons;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::FailureKind;
using Armed = Result<std::optional<Answer>, Fault>;

namespace {

constexpr std::size_t kMaxAttachments = 100;
constexpr std::size_t kNameLimit = 1024;

Fault client_refusal(FailureKind kind, orvel_domain::statics::Kept reason) { return attach::refusal(kind, reason); }

// The blob store's and the attachment list's refusals that people are told
// apart by their codes; everything else as the store converts it.
Fault attach_fault(const orvel_store::Error& e) {
  if (const auto* invalid = std::get_if<orvel_store::Error::Invalid>(&e.v)) {
    const std::string_view text = invalid->value.str();
    for (auto [reason, kind] : {std::pair{reasons::kAttachmentTooLarge, FailureKind::Limit},
                                std::pair{reasons::kTooManyAttachments, FailureKind::Limit},
                                std::pair{reasons::kDiskFull, FailureKind::Limit},
                                std::pair{reasons::kFileUnreadable, FailureKind::InvalidRequest}})
      if (text == reason) return client_refusal(kind, reason);
  }
  return orvel_store::to_fault(e);
}

bool name_ok(std::string_view name) {
  if (name.size() > kNameLimit) return false;
  return std::ranges::any_of(name, [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; });
}

bool mime_ok(std::string_view mime) {
  return mime.find('/') != std::string_view::npos && mime.find_first_of("\r\n;") == std::string_view::npos;
}

// The MIME type asked for when it is usable, else one known from the name.
std::string mime_for(const std::optional<std::string>& mime, std::string_view name) {
  if (mime && mime_ok(*mime)) return *mime;
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {".pdf", "application/pdf"}, {".txt", "text/plain"},  {".png", "image/png"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".zip", "application/zip"}, {".html", "text/html"},  {".csv", "text/csv"},
      {".ics", "text/calendar"},   {".json", "application/json"},
  };
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, type] : kKnown) {
    if (lower.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

// An opened file that closes with its last holder.
std::shared_ptr<const int> owned_fd(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

orvel_mail::DraftAttachment ready_row(std::string name, std::string mime, const blobs::Taken& taken) {
  orvel_mail::DraftAttachment a;
  a.id = orvel_mail::new_id();
  a.name = std::move(name);
  a.mime = std::move(mime);
  a.size = taken.size;
  a.blob = taken.blob;
  a.sha256 = taken.sha256;
  a.taken_ms = orvel_core::time::now_ms();
  a.state = orvel_mail::AttachState::Ready{};
  return a;
}

// Removes the blobs nothing refers to, unless a copy holds a blob that is not
// on its draft yet: then the collection runs once the last copy is applied.
void collect_unused(Drafting& drafting, Owner& owner) {
  if (drafting.blob_copies > 0) {
    drafting.collect_due = true;
    return;
  }
  drafting.collect_due = false;
  if (auto r = owner.store().owner_upkeep().collect_blobs(owner.profile()); !r) log::note("store: collect_blobs failed", r.error());
}

// Marks one copy's blob as settled (on its draft, or removed) when it goes
// out of scope, and runs the collection that waited for it. A copy whose
// result never comes (the job was stopped) keeps collections waiting until
// the next start collects.
struct CopyApplied {
  Drafting& drafting;
  Owner& owner;
  CopyApplied(Drafting& d, Owner& o) : drafting(d), owner(o) {}
  CopyApplied(const CopyApplied&) = delete;
  CopyApplied& operator=(const CopyApplied&) = delete;
  ~CopyApplied() {
    if (drafting.blob_copies > 0) --drafting.blob_copies;
    if (drafting.blob_copies == 0 && drafting.collect_due) collect_unused(drafting, owner);
  }
};

// Copies into the blob folder on a blocking thread; never touches the worker.
asio::awaitable<Done> copy_job(std::filesystem::path profile, AttachSource source, std::uint64_t size,
                               std::string name, std::string mime, Done::Attached done) {
  // The copy holds what it reads: an aborted job ends this frame while the
  // copy still runs. Named, as g++ 12 mishandles a capturing lambda
  // temporary inside a co_await.
  auto copy = [profile, source = std::move(source), size]() -> orvel_store::Result<blobs::Taken> {
    if (const auto* file = std::get_if<std::shared_ptr<const int>>(&source))
      return blobs::take(profile, blobs::FileSource{**file}, size, outfiles::sha());
    const auto& bytes = std::get<std::vector<std::uint8_t>>(source);
    return blobs::take(profile, std::span<const std::uint8_t>(bytes), size, outfiles::sha());
  };
  auto taken = co_await orvel_core::task::spawn_blocking(std::move(copy));
  if (!taken) {
    done.outcome = Err(attach_fault(taken.error()));
  } else {
    done.outcome = ready_row(std::move(name), std::move(mime), *taken);
  }
  co_return Done(std::move(done));
}

}  // namespace

Result<void, Fault> Drafts::attach_copy(std::uint64_t request, const std::string& draft, const std::string& name,
                                        const std::optional<std::string>& mime, AttachSource source) {
  auto d = owner_.store().outbox().draft(draft);
  if (!d) return Err(orvel_store::to_fault(d.error()));
  if (d->attachments.size() >= kMaxAttachments) return Err(client_refusal(FailureKind::Limit, reasons::kTooManyAttachments));
  if (!name_ok(name)) return Err(Fault(Fault::Invalid{}));
  std::uint64_t size = 0;
  if (auto* path = std::get_if<std::string>(&source)) {
    // One open, then the facts of what was opened: the file checked is the
    // file copied. Non-blocking, so that a pipe or device cannot hold the
    // owner; nothing but a regular file is read.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Err(client_refusal(FailureKind::InvalidRequest, reasons::kFileUnreadable));
    auto file = owned_fd(fd);
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) return Err(client_refusal(FailureKind::InvalidRequest, reasons::kFileUnreadable));
    if (!S_ISREG(facts.st_mode)) return Err(Fault(Fault::Invalid{}));
    size = static_cast<std::uint64_t>(facts.st_size);
    source = std::move(file);
  } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&source)) {
    size = bytes->size();
  }
  if (size > blobs::kBlobLimit) return Err(client_refusal(FailureKind::Limit, reasons::kAttachmentTooLarge));
  if (auto r = needs_.space_ok(); !r) return r;
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  Done::Attached done{request, draft, Err(Fault(Fault::Closed{}))};
  owner_.jobs().spawn(rt->executor(),
             copy_job(owner_.profile(), std::move(source), size, name, mime_for(mime, name), std::move(done)));
  ++drafting.blob_copies;
  return {};
}

Result<void, Fault> Drafts::attach_bytes_as(std::uint64_t request, const std::string& id, const std::string& draft,
                                            const std::string& name, const std::string& mime,
                                            std::span<const std::uint8_t> bytes) {
  if (!orvel_mail::is_uuid(id)) return Err(Fault(Fault::Invalid{}));
  auto d = owner_.store().outbox().draft(draft);
  if (!d) return Err(orvel_store::to_fault(d.error()));
  auto existing = std::ranges::find_if(d->attachments, [&](const auto& a) { return a.id == id; });
  if (existing != d->attachments.end()) {
    orvel_mail::DraftAttachment again = *existing;
    owner_.reply(request, Outcome(Answer(Answer::Attached{std::move(again), {std::move(*d)}})));
    return {};
  }
  if (!name_ok(name) || !mime_ok(mime) || bytes.size() > blobs::kBlobLimit ||
      d->attachments.size() >= kMaxAttachments)
    return Err(Fault(Fault::Invalid{}));
  if (auto r = needs_.space_ok(); !r) return r;
  auto taken = blobs::take(owner_.profile(), bytes, bytes.size(), outfiles::sha());
  if (!taken) return Err(attach_fault(taken.error()));
  auto row = ready_row(name, mime, *taken);
  row.id = id;
  Done::Attached done{request, draft, std::move(row)};
  ++drafting.blob_copies;
  finish_attached(done);
  return {};
}

void Drafts::finish_attached(Done::Attached& done) {
  CopyApplied applied(drafting, owner_);
  if (!done.outcome) {
    owner_.reply(done.request, Outcome(Err(std::move(done.outcome).error())));
    return;
  }
  auto added = owner_.store().outbox().add_attachment(done.draft, *done.outcome);
  if (!added) {
    // Nothing points at the blob now; it goes at once rather than at the next collection.
    std::error_code ec;
    std::filesystem::remove(blobs::folder(owner_.profile()) / done.outcome->blob, ec);
    owner_.reply(done.request, Outcome(Err(attach_fault(added.error()))));
    return;
  }
  if (auto r = owner_.changed({added->account}, {}, Changed{.directory = true}); !r) {
    owner_.reply(done.request, Outcome(Err(std::move(r).error())));
    return;
  }
  owner_.reply(done.request, Outcome(Answer(Answer::Attached{std::move(*done.outcome), {std::move(*added)}})));
}

Armed Drafts::attachment_command(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  const auto changed_draft = [&](orvel_store::Result<orvel_mail::Draft> r) -> Result<orvel_mail::Draft, Fault> {
    if (!r) return Err(orvel_store::to_fault(r.error()));
    if (auto c = owner_.changed({r->account}, {}, Changed{.directory = true}); !c) return Err(std::move(c).error());
    return std::move(*r);
  };
  if (auto* c = std::get_if<cmd::AttachFile>(&v)) {
    if (auto r = attach_copy(id, c->draft, c->name, c->mime, AttachSource(c->path)); !r)
      return Err(std::move(r).error());
    return Armed(std::nullopt);
  }
  if (auto* c = std::get_if<cmd::AttachBytes>(&v)) {
    const auto& bytes = c->bytes.data;
    if (c->id) {
      if (auto r = attach_bytes_as(id, *c->id, c->draft, c->name, c->mime,
                                   std::span<const std::uint8_t>(bytes));
          !r)
        return Err(std::move(r).error());
      return Armed(std::nullopt);
    }
    std::vector<std::uint8_t> copy = bytes;
    if (auto r = attach_copy(id, c->draft, c->name, c->mime, AttachSource(std::move(copy))); !r)
      return Err(std::move(r).error());
    return Armed(std::nullopt);
  }
  if (auto* c = std::get_if<cmd::RemoveAttachment>(&v)) {
    auto d = changed_draft(owner_.store().outbox().remove_attachment(c->draft, c->id));
    if (!d) return Err(std::move(d).error());
    collect_unused(drafting, owner_);
    return Armed(std::optional<Answer>(draft_answer(std::move(*d))));
  }
  if (auto* c = std::get_if<cmd::ReorderAttachments>(&v)) {
    auto d = changed_draft(owner_.store().outbox().reorder_attachments(c->draft, c->ids));
    if (!d) return Err(std::move(d).error());
    return Armed(std::optional<Answer>(draft_answer(std::move(*d))));
  }
  if (auto* c = std::get_if<cmd::Attachment>(&v)) {
    if (auto r = needs_.attachment(id, c->key, c->message, c->part, std::nullopt); !r) return Err(std::move(r).error());
    return Armed(std::nullopt);
  }
  if (auto* c = std::get_if<cmd::SaveAttachment>(&v)) {
    if (auto r = needs_.attachment(id, c->key, c->message, c->part, attach::Target{c->to, c->overwrite}); !r)
      return Err(std::move(r).error());
    return Armed(std::nullopt);
  }
  if (auto* c = std::get_if<cmd::CancelAttachment>(&v)) {
    auto save = drafting.saves.extract(c->request);
    if (save.empty()) return Armed(std::optional<Answer>(Answer(Answer::NoChange{})));
    save.mapped().abort.abort();
    std::error_code ec;
    std::filesystem::remove(save.mapped().partial, ec);  // a file that stays is no reason to fail
    owner_.reply(c->request, Outcome(Err(Fault(Fault::Stale{}))));
    return Armed(std::optional<Answer>(Answer(Answer::Configured{})));
  }
  if (auto* c = std::get_if<cmd::AttachPart>(&v)) {
    auto added = attach_part(c->draft, c->key, c->message, c->part);
    if (!added) return Err(std::move(added).error());
    if (auto r = owner_.changed({added->second.account}, {}, Changed{.directory = true}); !r)
      return Err(std::move(r).error());
    return Armed(std::optional<Answer>(Answer(Answer::Attached{std::move(added->first), {std::move(added->second)}})));
  }
  return Err(Fault(Fault::Invalid{}));
}

Result<std::pair<orvel_mail::DraftAttachment, orvel_mail::Draft>, Fault> Drafts::attach_part(
    const std::string& draft, const orvel_api::list::Key& key, const std::string& message, const std::string& part) {
  auto d = owner_.store().outbox().draft(draft);
  if (!d) return Err(orvel_store::to_fault(d.error()));
  if (d->attachments.size() >= kMaxAttachments) return Err(client_refusal(FailureKind::Limit, reasons::kTooManyAttachments));
  auto facts = owner_.store().intake().attachment_part(key.account, key.id, message, part);
  if (!facts) {
    // A part the message does not have (any more) is not there to attach.
    if (std::holds_alternative<orvel_store::Error::Invalid>(facts.error().v)) return Err(Fault(Fault::Stale{}));
    return Err(orvel_store::to_fault(facts.error()));
  }
  orvel_mail::DraftAttachment row;
  row.id = orvel_mail::new_id();
  row.name = orvel_mail::safe_filename(facts->filename.value_or(""));
  row.mime = facts->mime;
  row.size = facts->size;
  row.taken_ms = orvel_core::time::now_ms();
  row.state = orvel_mail::AttachState::Fetching{0, facts->size};
  row.source = std::pair(message, part);
  ORVEL_TRY_ASSIGN(auto fetched, start_fetch(key, message, part));
  // The fetch goes on without us when the row cannot be added: it fills the cache.
  auto added = owner_.store().outbox().add_attachment(draft, row);
  if (!added) return Err(attach_fault(added.error()));
  copy_when_fetched(std::move(fetched), draft, row.id);
  return std::pair(std::move(row), std::move(*added));
}

Result<orvel_core::task::OneshotReceiver<Outcome>, Fault> Drafts::start_fetch(const orvel_api::list::Key& key,
                                                                                const std::string& message,
                                                                                const std::string& part) {
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  const std::uint64_t request = owner_.ask(std::move(tx));
  if (auto r = needs_.attachment(request, key, message, part, std::nullopt); !r) {
    needs_.drop_ask(request);
    return Err(std::move(r).error());
  }
  return std::move(rx);
}

namespace {

// Waits for the part's fetch and copies the cached file into the blob
// folder on a blocking thread; never touches the worker.
asio::awaitable<Done> part_copy_job(std::filesystem::path profile, orvel_core::task::OneshotReceiver<Outcome> fetched,
                                    std::string draft, std::string attachment) {
  Done::PartFetched done{std::move(draft), std::move(attachment), Err(Fault(Fault::Closed{}))};
  auto got = co_await fetched.async_wait();
  if (!got) co_return Done(std::move(done));
  if (!*got) {
    done.outcome = Err(std::move(*got).error());
    co_return Done(std::move(done));
  }
  const auto* file = std::get_if<Answer::Attachment>(&(*got)->v);
  if (!file) {
    done.outcome = Err(Fault(Fault::Invalid{}));
    co_return Done(std::move(done));
  }
  const std::filesystem::path path = file->value.path.value;
  const std::uint64_t bytes = file->value.bytes;
  // By value, as above: the copy may outlive this frame.
  auto copy = [profile, path, bytes]() -> orvel_store::Result<blobs::Taken> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Err(orvel_store::Error(orvel_store::Error::Invalid{reasons::kFileUnreadable}));
    auto owned = owned_fd(fd);
    return blobs::take(profile, blobs::FileSource{*owned}, bytes, outfiles::sha());
  };
  auto taken = co_await orvel_core::task::spawn_blocking(std::move(copy));
  if (!taken) {
    done.outcome = Err(attach_fault(taken.error()));
    co_return Done(std::move(done));
  }
  auto row = ready_row({}, file->value.detected.value_or(file->value.mime), *taken);
  row.id = done.attachment;
  done.outcome = std::move(row);
  co_return Done(std::move(done));
}

}  // namespace

void Drafts::copy_when_fetched(orvel_core::task::OneshotReceiver<Outcome> fetched, const std::string& draft,
                               const std::string& attachment) {
  auto* rt = orvel_core::task::Runtime::current();
  // Without a runtime nothing can wait: the row stays fetching until the
  // next start fetches it again.
  if (!rt) return;
  owner_.jobs().spawn(rt->executor(), part_copy_job(owner_.profile(), std::move(fetched), draft, attachment));
  ++drafting.blob_copies;
}

void Drafts::finish_part(Done::PartFetched& done) {
  CopyApplied applied(drafting, owner_);
  orvel_mail::DraftAttachment settled;
  if (done.outcome) {
    settled = std::move(*done.outcome);
  } else {
    settled.id = done.attachment;
    settled.state = orvel_mail::AttachState::Failed{done.outcome.error().message()};
  }
  auto saved = owner_.store().outbox().settle_attachment(done.draft, settled);
  if (saved && *saved) {
    if (auto r = owner_.changed({(*saved)->account}, {}, Changed{.directory = true}); !r)
      log::note("change not announced", r.error());
    return;
  }
  // Nobody wants the blob any more: it goes at once.
  if (!settled.blob.empty()) {
    std::error_code ec;
    std::filesystem::remove(blobs::folder(owner_.profile()) / settled.blob, ec);
  }
}

}  // namespace orvel_engine::worker
