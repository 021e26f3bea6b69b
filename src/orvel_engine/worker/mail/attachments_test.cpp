#include "orvel_engine/worker/mail/attachments.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_mail/safe_filename.hpp"
#include "orvel_testing/temp_dir.hpp"

// A stand-in for a file system without hard links, and for someone who
// swaps the file a save has just made, once it is closed, for a link to a
// file of theirs. The C library's calls are replaced for the whole test
// program; they do only that while a test asks for it.
namespace {
struct LinkLess {
  std::atomic<bool> on{false};
  std::atomic<bool> swap{false};
  std::string made;    // the file to swap
  std::string theirs;  // what it then links to
} link_less;
}  // namespace

extern "C" int link(const char* from, const char* to) noexcept {
  if (link_less.on) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept {
  if (link_less.on) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, from_folder, from, to_folder, to, flags));
}

extern "C" int close(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "close"));
  struct stat open_file {};
  struct stat named {};
  const bool swap = link_less.swap && ::fstat(fd, &open_file) == 0 && S_ISREG(open_file.st_mode) &&
                    ::lstat(link_less.made.c_str(), &named) == 0 && named.st_ino == open_file.st_ino &&
                    named.st_dev == open_file.st_dev;
  const int closed = next(fd);
  if (swap) {
    link_less.swap = false;
    const std::string link = link_less.made + ".link";
    if (::symlink(link_less.theirs.c_str(), link.c_str()) == 0) (void)::rename(link.c_str(), link_less.made.c_str());
  }
  return closed;
}

namespace orvel_engine::worker {
namespace attachments_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using drafts_testing::answered_as;
using orvel_api::answer::Answer;
using orvel_api::reader::AttachmentFile;
using orvel_api::reader::TransferStage;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::SourceError;

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> named(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

// How the test source's fetch of a part goes.
struct Fetching {
  enum class Way { Whole, Waiting, ShortOfItsLength } way = Way::Whole;
  std::atomic<bool> released{false};
  std::atomic<int> started{0};
};

// The demonstration source, except for fetching parts as `fetching` says.
class PartSource : public testing::ForwardingSource {
 public:
  PartSource(std::unique_ptr<orvel_source::Source> inner, std::shared_ptr<Fetching> fetching)
      : ForwardingSource(std::move(inner)), fetching_(std::move(fetching)) {}
  orvel_source::Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest request,
                                                            orvel_source::PartSink& sink) override {
    ++fetching_->started;
    if (fetching_->way == Fetching::Way::Whole) return inner_->fetch_part(std::move(request), sink);
    return other_way(sink);
  }

 private:
  orvel_source::Pending<orvel_source::PartWrite> other_way(orvel_source::PartSink& sink) {
    std::array<std::byte, 16> chunk{};
    if (auto w = co_await sink.write(chunk); !w) co_return Err(w.error());
    if (fetching_->way == Fetching::Way::ShortOfItsLength) co_return orvel_source::PartWrite{std::nullopt, 17, false};
    auto ex = co_await asio::this_coro::executor;
    while (!fetching_->released) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Err(SourceError(SourceError::Gone{}));
  }

  std::shared_ptr<Fetching> fetching_;
};

class PartOpener : public SourceOpener {
 public:
  explicit PartOpener(std::shared_ptr<Fetching> fetching) : fetching_(std::move(fetching)) {}
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote, const fs::path& profile) override {
    auto inner = co_await SourceOpener::open_source(remote, profile);
    if (!inner) co_return inner;
    inner->source = std::make_unique<PartSource>(std::move(inner->source), fetching_);
    co_return inner;
  }

 private:
  std::shared_ptr<Fetching> fetching_;
};

// A seeded demonstration mailbox with a runtime for the fetch jobs, and the
// progress records the worker sends.
class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built);
    rt = std::move(*built);
    ASSERT_TRUE(rig.worker);
    progress.emplace(w().transfers.subscribe());
    w().sync().runs().set_opener(std::make_shared<PartOpener>(fetching));
    auto rows = w().store.connection().query_rows<std::string, std::string, std::string, std::string, std::string>(
        "SELECT e.a,e.conversation,e.id,p.id,p.filename FROM parts p JOIN entries e ON (e.a,e.id)=(p.a,p.entry) "
        "WHERE p.downloadable AND p.mime='image/jpeg' AND p.filename IS NOT NULL ORDER BY e.a,e.id,p.id LIMIT 1");
    ASSERT_TRUE(rows && !rows->empty());
    std::tie(key.account, key.id, message, part, filename) = rows->front();
    auto unfetchable = w().store.connection().query_rows<std::string, std::string, std::string>(
        "SELECT e.conversation,e.id,p.id FROM parts p JOIN entries e ON (e.a,e.id)=(p.a,p.entry) WHERE e.a=?1 AND "
        "p.mime='application/octet-stream' AND p.filename IS NOT NULL ORDER BY e.id,p.id LIMIT 1",
        key.account);
    ASSERT_TRUE(unfetchable);
    if (!unfetchable->empty()) other = unfetchable->front();
  }
  void TearDown() override {
    if (rig.worker) w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }
  fs::path cache() { return w().profile / "attachments"; }

  // Gives command `c` as request `id`; with `finish` the jobs it started run
  // to their end and are applied.
  void give(std::uint64_t id, cmd::Command c, bool finish = true) {
    auto now = rt->block_on(w().command(id, std::move(c), api::Asker::Local));
    if (now) w().reply(id, std::move(*now));
    if (finish) run_jobs();
  }
  void run_jobs() {
    rt->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty())
        if (auto job = co_await w.jobs.async_join_next(); job && *job) co_await w.finish(std::move(**job));
    }(w()));
  }
  std::vector<Outcome> answers(std::uint64_t id) {
    while (auto e = rig.events->try_recv())
      if (auto* reply = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
        seen[reply->id].push_back(std::move(reply->result));
    return seen[id];
  }
  Outcome only(std::uint64_t id) {
    auto got = answers(id);
    EXPECT_EQ(got.size(), 1u) << "request " << id;
    if (got.empty()) return Err(Fault(Fault::Closed{}));
    return got.back();
  }
  AttachmentFile file_of(const Outcome& o) {
    const auto* a = o ? std::get_if<Answer::Attachment>(&o->v) : nullptr;
    if (!a) {
      ADD_FAILURE() << answered_as(o);
      return {};
    }
    return a->value;
  }
  // The stages sent for `request` since the last call.
  std::vector<TransferStage> stages(std::uint64_t request) {
    std::vector<TransferStage> out;
    for (;;) {
      auto p = progress->try_recv();
      if (!p) {
        if (p.error().kind == orvel_core::task::RecvErrorKind::Lagged) continue;
        break;
      }
      if (p->request == request && (out.empty() || out.back() != p->stage)) out.push_back(p->stage);
    }
    return out;
  }

  std::unique_ptr<orvel_core::task::Runtime> rt;
  testing::DemoRig rig{0};
  std::shared_ptr<Fetching> fetching = std::make_shared<Fetching>();
  std::optional<orvel_core::task::BroadcastReceiver<orvel_api::reader::TransferProgress>> progress;
  orvel_api::list::Key key;
  std::string message, part, filename;
  std::optional<std::tuple<std::string, std::string, std::string>> other;
  std::map<std::uint64_t, std::vector<Outcome>> seen;
};

TEST_F(Attachments, AFetchedPartIsCachedAndThenAnsweredAtOnce) {
  give(1, cmd::Attachment{key, message, part});
  const auto first = file_of(only(1));
  EXPECT_EQ(first.name, orvel_mail::safe_filename(filename));
  EXPECT_EQ(first.mime, "image/jpeg");
  EXPECT_EQ(first.detected, std::optional<std::string>("image/jpeg"));
  EXPECT_FALSE(first.saved_to);
  EXPECT_EQ(first.path.value.parent_path(), cache());
  EXPECT_EQ(fs::file_size(first.path.value), first.bytes);
  EXPECT_GT(first.bytes, 0u);
  auto st = stages(1);
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.front(), TransferStage::Fetching);
  EXPECT_EQ(st.back(), TransferStage::Done);
  EXPECT_TRUE(named(cache(), "partial-").empty());
  EXPECT_EQ(testing::count(w(), "SELECT count(*) FROM attachment_cache"), 1);

  // From the cache: answered by the command itself, no job, no source.
  const int fetched = fetching->started;
  give(2, cmd::Attachment{key, message, part}, false);
  EXPECT_TRUE(w().jobs.is_empty());
  EXPECT_EQ(file_of(only(2)), first);
  EXPECT_EQ(stages(2), (std::vector<TransferStage>{TransferStage::Cached, TransferStage::Done}));
  EXPECT_EQ(fetching->started, fetched);

  // A cached file that went missing is fetched again.
  fs::remove(first.path.value);
  give(3, cmd::Attachment{key, message, part});
  const auto again = file_of(only(3));
  EXPECT_NE(again.path, first.path);
  EXPECT_EQ(again.bytes, first.bytes);
  EXPECT_EQ(fetching->started, fetched + 1);
}

TEST_F(Attachments, SavesCopyTheCachedFileWithoutReplacingUnlessAsked) {
  orvel_testing::TempDir out;
  const fs::path missing = out.path() / "missing" / "x.jpg";
  give(1, cmd::SaveAttachment{key, message, part, out.path().string(), false});
  const auto saved = file_of(only(1));
  const fs::path where = out.path() / orvel_mail::safe_filename(filename);
  ASSERT_TRUE(saved.saved_to);
  EXPECT_EQ(saved.saved_to->value, where);
  EXPECT_EQ(bytes_of(where), bytes_of(saved.path.value));
  EXPECT_EQ(fs::status(where).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  std::ofstream(where, std::ios::trunc) << "mine";
  struct Case {
    const char* name;
    std::string to;
    bool overwrite;
    std::string want;       // the answer's tag or refusal
    std::string contents;   // of the file at `where` afterwards
  } cases[] = {
      {"taken name", out.path().string(), false, "fault fileExists", "mine"},
      {"taken full path", where.string(), false, "fault fileExists", "mine"},
      {"no such folder", missing.string(), false, "fault noSuchFolder", "mine"},
      {"overwrite", where.string(), true, "Attachment", bytes_of(saved.path.value)},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    give(++id, cmd::SaveAttachment{key, message, part, c.to, c.overwrite});
    EXPECT_EQ(answered_as(only(id)), c.want);
    EXPECT_EQ(bytes_of(where), c.contents);
  }
  // The part stays cached whatever the saves did, and no temporary is left.
  EXPECT_EQ(testing::count(w(), "SELECT count(*) FROM attachment_cache"), 1);
  EXPECT_TRUE(named(out.path(), ".orvel-save-").empty());
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(Attachments, PartsThatCannotBeFilesAreRefused) {
  ASSERT_TRUE(rig.sql("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable) VALUES('" + key.account +
                      "','" + message + "','big','application/pdf','big.pdf',67108865,1),('" + key.account + "','" +
                      message + "','edge','application/pdf','edge.pdf',67108864,1)"));
  struct Case {
    const char* name;
    cmd::Attachment command;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unknown message", {key, "no-such-message", part}, "fault " + Fault(Fault::Stale{}).message()},
      {"unknown part", {key, message, "no-such-part"}, "fault " + Fault(Fault::Stale{}).message()},
      {"another conversation", {{key.account, "elsewhere"}, message, part}, "fault " + Fault(Fault::Stale{}).message()},
      {"too large", {key, message, "big"}, "fault attachmentTooLarge"},
      // At the limit the part is fetched; the demonstration source has no such part.
      {"at the limit", {key, message, "edge"}, "fault attachmentUnavailable"},
      {"unknown account", {{"no-such-account", key.id}, message, part}, "fault " + Fault(Fault::Stale{}).message()},
  };
  if (other) {
    const auto& [conversation, entry, id] = *other;
    cases.push_back({"the source has no bytes", {{key.account, conversation}, entry, id}, "fault attachmentUnavailable"});
  }
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    give(++id, c.command);
    EXPECT_EQ(answered_as(only(id)), c.want);
  }
  EXPECT_EQ(testing::count(w(), "SELECT count(*) FROM attachment_cache"), 0);
  EXPECT_TRUE(named(cache(), "partial-").empty());
}

TEST_F(Attachments, ANonDemonstrationAccountWithoutAWatchHasNoSource) {
  ASSERT_TRUE(rig.sql("UPDATE accounts SET kind='imap' WHERE id='" + key.account + "'"));
  give(1, cmd::Attachment{key, message, part});
  EXPECT_EQ(answered_as(only(1)), "fault attachmentUnavailable");
}

TEST_F(Attachments, APartShorterThanItsLengthIsNotCached) {
  fetching->way = Fetching::Way::ShortOfItsLength;
  give(1, cmd::Attachment{key, message, part});
  EXPECT_EQ(answered_as(only(1)), "fault partLength");
  EXPECT_EQ(stages(1).back(), TransferStage::Failed);
  EXPECT_TRUE(fs::is_empty(cache()));
  EXPECT_EQ(testing::count(w(), "SELECT count(*) FROM attachment_cache"), 0);
}

TEST_F(Attachments, CancelStopsARunningFetchAndRemovesItsPartialFile) {
  fetching->way = Fetching::Way::Waiting;
  give(1, cmd::Attachment{key, message, part}, false);
  ASSERT_EQ(w().drafts().state().saves.size(), 1u);
  const fs::path partial = w().drafts().state().saves.begin()->second.partial;
  EXPECT_EQ(partial.parent_path(), cache());
  EXPECT_TRUE(partial.filename().string().starts_with("partial-"));
  // The fetch has written its first bytes.
  for (int i = 0; i < 2000 && !(fs::exists(partial) && fs::file_size(partial) > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_TRUE(answers(1).empty());

  give(2, cmd::CancelAttachment{1}, false);
  EXPECT_EQ(answered_as(only(2)), "Configured");
  EXPECT_EQ(answered_as(only(1)), "fault " + Fault(Fault::Stale{}).message());
  EXPECT_FALSE(fs::exists(partial));
  fetching->released = true;
  run_jobs();
  // The fetch's end, if it came, answered nothing more.
  EXPECT_EQ(answers(1).size(), 1u);
  EXPECT_EQ(testing::count(w(), "SELECT count(*) FROM attachment_cache"), 0);

  give(3, cmd::CancelAttachment{1});
  EXPECT_EQ(answered_as(only(3)), "NoChange");
  give(4, cmd::CancelAttachment{999});
  EXPECT_EQ(answered_as(only(4)), "NoChange");
}

TEST(AttachmentFiles, StartLeavesOnlyFinishedFiles) {
  orvel_testing::TempDir profile;
  orvel_testing::TempDir person;
  const fs::path folder = profile.path() / "attachments";
  fs::create_directories(folder);
  for (const char* name : {"partial-a.bin", "partial-", "kept.bin", "a-partial-b.bin"}) std::ofstream(folder / name) << "x";
  // Notes of saves: the temporary a note points at goes with it, and
  // nothing else a note points at.
  for (const char* name : {".orvel-save-1", "report.pdf"}) std::ofstream(person / name) << "x";
  fs::create_symlink(person / ".orvel-save-1", folder / "partial-save-1");
  fs::create_symlink(person / "report.pdf", folder / "partial-save-2");
  fs::create_symlink(person / ".orvel-save-gone", folder / "partial-save-3");
  attach::clean_partial(profile.path());
  auto left = named(folder, "");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a-partial-b.bin", "kept.bin"}));
  EXPECT_EQ(named(person.path(), ""), std::vector<std::string>{"report.pdf"});
  attach::clean_partial(profile.path() / "nowhere");  // a missing folder is nothing to clean
}

// A cache folder with one cached part, and a folder of the person's.
struct SaveFolders {
  SaveFolders() {
    fs::create_directories(cache);
    std::ofstream(cached, std::ios::binary) << bytes;
  }
  orvel_testing::TempDir profile;
  orvel_testing::TempDir out;
  const fs::path cache = profile.path() / "attachments";
  const fs::path cached = cache / "00000000-0000-4000-8000-000000000000.bin";
  const std::string bytes = std::string(16 * 1024, 'b');
};

std::string outcome_of(const Result<void, Fault>& r) { return r ? "saved" : r.error().code(); }

TEST(AttachmentFiles, ASaveCutShortLeavesNoTemporaryOnceStartedAgain) {
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "replacing a file" : "a new file");
    SaveFolders f;
    const fs::path to = f.out / "saved.bin";
    if (overwrite) std::ofstream(to) << "mine";
    // The process dies while it writes the copy: a file grown past the
    // process's limit ends it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      const rlimit small{4096, 4096};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setrlimit(RLIMIT_FSIZE, &small);
      (void)attach::save_copy(f.cached, to, overwrite);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    attach::clean_partial(f.profile.path());
    EXPECT_TRUE(named(f.out.path(), ".orvel-save-").empty());
    EXPECT_EQ(named(f.cache, ""), std::vector<std::string>{f.cached.filename().string()});
    if (overwrite) {
      EXPECT_EQ(bytes_of(to), "mine");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    }
  }
}

TEST(AttachmentFiles, WithoutHardLinksASaveMakesItsFileAndWritesOnlyThere) {
  struct Case {
    const char* name;
    std::string before;  // the destination's contents, if it exists
    bool swapped;        // someone swaps the file made for a link to theirs
    std::string want;
  } cases[] = {
      {"a new file", "", false, "saved"},
      {"an existing file", "mine", false, "fileExists"},
      {"a file swapped for a link as it is made", "", true, "saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaveFolders f;
    const fs::path to = f.out / "saved.bin";
    const fs::path theirs = f.out / "theirs.txt";
    std::ofstream(theirs) << "theirs";
    if (!c.before.empty()) std::ofstream(to) << c.before;
    link_less.made = to.string();
    link_less.theirs = theirs.string();
    link_less.swap = c.swapped;
    link_less.on = true;
    const auto got = attach::save_copy(f.cached, to, false);
    link_less.on = false;
    link_less.swap = false;
    EXPECT_EQ(outcome_of(got), c.want);
    EXPECT_TRUE(bytes_of(theirs) == "theirs") << "their file was written through the link";
    if (c.swapped) {
      EXPECT_TRUE(fs::is_symlink(to));
    } else {
      EXPECT_TRUE(bytes_of(to) == (c.before.empty() ? f.bytes : c.before)) << "the destination holds other bytes";
      if (c.before.empty()) {
        EXPECT_EQ(fs::status(to).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      }
    }
    EXPECT_TRUE(named(f.out.path(), ".orvel-save-").empty());
    EXPECT_EQ(named(f.cache, ""), std::vector<std::string>{f.cached.filename().string()});
  }
}

TEST(AttachmentFiles, TypesAreRecognisedFromTheFirstBytes) {
  struct Case {
    std::string head;
    std::string mime;
    std::optional<std::string> want;
  } cases[] = {
      {"%PDF-1.7", "application/octet-stream", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/jpeg", "image/png"},
      {"\xff\xd8\xff\xe0", "", "image/jpeg"},
      {"GIF89a", "", "image/gif"},
      {std::string("PK\x03\x04", 4), "", "application/zip"},
      {"BEGIN:VCALENDAR\r\n", "text/plain", "text/calendar"},
      {"From: a@b\r\n", "message/rfc822", "message/rfc822"},
      {"hello", "text/plain", std::nullopt},
      {"", "application/pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(attach::sniff(c.head, c.mime), c.want);
  }
}

}  // namespace attachments_test
}  // namespace orvel_engine::worker
