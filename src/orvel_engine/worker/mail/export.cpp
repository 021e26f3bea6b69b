// Exporting messages: the raw messages of a conversation (or one of them)
// written as .eml files into a folder, each under a name made from the
// conversation's title and the message's local date and time. The names are
// made on the owner thread; a job fetches and writes the files.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/mail/export.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_mail/safe_filename.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::size_t kExportMost = 500;
constexpr std::uint64_t kExportRawLimit = 67'108'864;
constexpr std::size_t kExportTitleChars = 120;
constexpr int kExportLastAlternative = 1000;

Fault export_storage_fault() { return Fault(Fault::Storage{}); }

// The first `n` characters of `s`.
std::string export_first_chars(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t taken = 0; end < s.size() && taken < n; ++taken) end += orvel_text::decode(s, end).len;
  return std::string(s.substr(0, end));
}

// Creates `path` only when nothing has that name; false when something has.
Result<bool, Fault> export_write_new(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Err(export_storage_fault());
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Err(export_storage_fault());  // the partial file stays
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Err(export_storage_fault());
  return true;
}

}  // namespace

namespace mail_export {

std::string file_name(std::optional<std::string_view> title, std::int64_t date_ms,
                      const orvel_core::time::LocalClock& clock) {
  std::string name;
  if (title && !orvel_text::trim_white_space(*title).empty()) {
    name = export_first_chars(*title, kExportTitleChars);
  } else {
    name = "Message";
  }
  const auto c = clock.civil(date_ms);
  char when[40];
  std::snprintf(when, sizeof when, " %04lld-%02u-%02u %02u%02u.eml", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute);
  name += when;
  return orvel_mail::safe_filename(name);
}

std::string alternative(std::string_view name, int n) {
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + " " + std::to_string(n) + std::string(extension);
}

Result<std::filesystem::path, Fault> write_message(const std::filesystem::path& dir, const std::string& name,
                                                   std::span<const std::byte> bytes) {
  for (int n = 1; n <= kExportLastAlternative; ++n) {
    auto path = dir / (n == 1 ? name : alternative(name, n));
    auto made = export_write_new(path, bytes);
    if (!made) return Err(std::move(made).error());
    if (*made) return path;
  }
  return Err(export_storage_fault());
}

asio::awaitable<Done> export_job(std::shared_ptr<SourceOpener> opener, Remote where, std::filesystem::path profile,
                                 std::filesystem::path dir, std::vector<std::string> entries,
                                 std::vector<std::string> names, std::uint64_t request) {
  auto written = [&]() -> asio::awaitable<Result<std::vector<orvel_api::path::Path>, Fault>> {
    auto opened = co_await opener->source(where, profile);
    if (!opened) co_return Err(std::move(opened).error());
    std::vector<orvel_api::path::Path> paths;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto raw = co_await (*opened)->raw_message(entries[i], kExportRawLimit);
      if (!raw) co_return Err(Fault::from(raw.error()));
      auto path = write_message(dir, names[i], *raw);
      if (!path) co_return Err(std::move(path).error());
      paths.emplace_back(std::move(*path));
    }
    co_return paths;
  };
  auto outcome = co_await written();
  if (!outcome) co_return Done(request, Outcome(Err(std::move(outcome).error())));
  co_return Done(request, Outcome(Answer(Answer::Files{std::move(*outcome)})));
}

}  // namespace mail_export

Result<void, Fault> MailActions::export_messages(std::uint64_t request, const orvel_api::list::Key& key,
                                                 const std::optional<std::string>& message, const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return Err(Fault(Fault::Invalid{}));
  auto members = owner_.store().reader_reads().member_ids(key.account, key.id);
  if (!members) return Err(orvel_store::to_fault(members.error()));
  std::vector<std::string> entries;
  if (message) {
    if (std::find(members->begin(), members->end(), *message) == members->end()) return Err(Fault(Fault::Stale{}));
    entries.push_back(*message);
  } else {
    if (members->empty() || members->size() > kExportMost) return Err(Fault(Fault::Invalid{}));
    entries = std::move(*members);
  }
  const auto clock = orvel_core::time::LocalClock::now();
  auto title = owner_.store().reader_reads().conversation_title(key.account, key.id);
  if (!title) return Err(orvel_store::to_fault(title.error()));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) {
    auto date = owner_.store().reader_reads().entry_date(key.account, entry);
    if (!date) return Err(orvel_store::to_fault(date.error()));
    names.push_back(mail_export::file_name(*title ? std::optional<std::string_view>(**title) : std::nullopt,
                                           date->value_or(0), clock));
  }
  auto where = needs_.remote(key.account);
  if (!where) return Err(std::move(where).error());
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  owner_.jobs().spawn(rt->executor(),
                      mail_export::export_job(needs_.sync_runs().opener(), std::move(*where), owner_.profile(), dir,
                                              std::move(entries), std::move(names), request));
  return {};
}

}  // namespace orvel_engine::worker
