#include "orvel_engine/worker/sync/remote.hpp"

#include <array>
#include <cctype>
#include <exception>
#include <optional>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/known_rows.hpp"
#include "orvel_store/error.hpp"
#include "source_gmail/gmail.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {

using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::array<std::string_view, 2> kGoogleImapHosts = {"imap.gmail.com", "imap.googlemail.com"};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool gmail_imap(std::string_view capabilities, std::string_view host) {
  std::size_t i = 0;
  while (i < capabilities.size()) {
    while (i < capabilities.size() && std::isspace(static_cast<unsigned char>(capabilities[i]))) ++i;
    std::size_t j = i;
    while (j < capabilities.size() && !std::isspace(static_cast<unsigned char>(capabilities[j]))) ++j;
    if (j > i && ascii_iequal(capabilities.substr(i, j - i), "x-gm-ext-1")) return true;
    i = j;
  }
  for (auto h : kGoogleImapHosts)
    if (host == h) return true;
  return false;
}

namespace {

// The words a Gmail source is known by in place of a server's capabilities.
constexpr std::string_view kGmailFeatures = "gmail.readonly history native-threads labels";

// A read of the profile on a blocking thread, from a store of its own.
template <class T, class Read>
boost::asio::awaitable<Result<T, Fault>> read_profile(const std::filesystem::path& profile, Read read) {
  if (!orvel_core::task::Runtime::current()) co_return Err(Fault(Fault::Closed{}));
  // Copies: an aborted caller frees its frame while the blocking read runs on.
  auto on_store = [profile, read = std::move(read)]() -> Result<T, Fault> {
    auto reader = orvel_store::Store::open(profile, false);
    if (!reader) return Err(orvel_store::to_fault(reader.error()));
    return read(*reader);
  };
  try {
    co_return co_await orvel_core::task::spawn_blocking(on_store);
  } catch (const std::exception&) {
    co_return Err(Fault(Fault::Closed{}));
  }
}

// What the profile holds of a Gmail account, for its source to compare with the server.
boost::asio::awaitable<Result<std::vector<orvel_source::ReplicaEntry>, Fault>> load_google_known(
    const std::string& account, const std::filesystem::path& profile) {
  // A named read: a capturing temporary handed straight to a coroutine is
  // freed twice by this compiler.
  auto read = [account](orvel_store::Store& reader) -> Result<std::vector<orvel_source::ReplicaEntry>, Fault> {
    auto rows = reader.account_book().google_known(account);
    if (!rows) return Err(orvel_store::to_fault(rows.error()));
    return std::move(*rows);
  };
  co_return co_await read_profile<std::vector<orvel_source::ReplicaEntry>>(profile, std::move(read));
}

// What the profile holds of an IMAP account, read into `table` on a
// blocking thread, and the store it was read from when `keep` asks for it
// (closed on that thread otherwise).
struct KnownRead {
  std::shared_ptr<KnownTable> table;
  std::optional<orvel_store::Store> reader;
};

boost::asio::awaitable<Result<KnownRead, Fault>> read_known_rows(std::shared_ptr<KnownTable> table,
                                                                 std::string account,
                                                                 std::filesystem::path profile, bool keep) {
  if (!orvel_core::task::Runtime::current()) co_return Err(Fault(Fault::Closed{}));
  // The table is filled on the blocking thread: no row is held twice.
  // Without a table the rows are read all the same (a store that cannot be
  // read fails as it would with one) and dropped.
  struct Dropped final : orvel_store::accounts::KnownSink {
    void row(std::string_view, std::string_view, bool, bool, std::optional<std::string_view>) override {}
  };
  // Copies: an aborted caller frees its frame while the blocking read runs on.
  auto on_store = [profile, account, table, keep]() -> Result<KnownRead, Fault> {
    auto reader = orvel_store::Store::open(profile, false);
    if (!reader) return Err(orvel_store::to_fault(reader.error()));
    // Read without the reader's mapping of the file: the two index walks
    // read each of their pages once, and the page faults of a mapped walk
    // and the unmapping of the touched pages when the store closes cost more
    // than reading those pages into the store's cache. A mapping that cannot
    // be turned off only leaves the read as it was.
    (void)reader->connection().batch("PRAGMA mmap_size=0");
    Dropped dropped;
    orvel_store::accounts::KnownSink* sink = &dropped;
    if (table) sink = table.get();
    if (auto read = orvel_store::accounts::read_known(reader->connection(), account, *sink); !read)
      return Err(orvel_store::to_fault(read.error()));
    KnownRead out{table, std::nullopt};
    if (keep) {
      // The walks' pages are read once: a store kept for the run's few
      // reads of positions lets them go.
      (void)reader->connection().batch("PRAGMA shrink_memory");
      out.reader = std::move(*reader);
    }
    return out;
  };
  try {
    co_return co_await orvel_core::task::spawn_blocking(on_store);
  } catch (const std::exception&) {
    co_return Err(Fault(Fault::Closed{}));
  }
}

// The result of the read of what the profile holds, kept in `read` once it
// has ended; whether it is a table.
boost::asio::awaitable<bool> read_done(orvel_core::task::JoinHandle<Result<KnownRead, Fault>>& reading,
                                       std::optional<Result<KnownRead, Fault>>& read) {
  if (!read) {
    auto joining = reading.async_join();
    auto joined = co_await std::move(joining);
    if (joined)
      read.emplace(std::move(*joined));
    else
      read.emplace(Err(Fault(Fault::Closed{})));
  }
  co_return read->has_value();
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<KnownTable>, Fault>> load_known(const ImapProviders& providers,
                                                                              std::string account,
                                                                              std::filesystem::path profile) {
  std::shared_ptr<KnownTable> table = providers.sessions ? providers.sessions->known_table() : nullptr;
  co_return co_await fill_known(std::move(table), std::move(account), std::move(profile));
}

boost::asio::awaitable<Result<std::shared_ptr<KnownTable>, Fault>> fill_known(std::shared_ptr<KnownTable> table,
                                                                              std::string account,
                                                                              std::filesystem::path profile) {
  auto reading = read_known_rows(std::move(table), std::move(account), std::move(profile), false);
  auto read = co_await std::move(reading);
  if (!read) co_return Err(std::move(read).error());
  co_return std::move(read->table);
}

boost::asio::awaitable<Result<FreshSource, Fault>> SourceOpener::open_source(const Remote& remote,
                                                                            const std::filesystem::path& profile) {
  if (remote.kind == Remote::Kind::Imap && remote.imap) {
    std::shared_ptr<KnownTable> known;
    if (remote.load) {
      // The client readies its connections while the store is read.
      if (auto* rt = orvel_core::task::Runtime::current(); rt && remote.providers.sessions) {
        (void)rt->blocking_pool().submit(
            orvel_core::task::BlockingPool::Job([sessions = remote.providers.sessions] { sessions->prepare(); }));
      }
      // The connection opens while the store is read: the session takes the
      // table only once its rows are all in, and a failed read is the
      // answer whatever became of the connection.
      known = remote.providers.sessions ? remote.providers.sessions->known_table() : nullptr;
      auto filling = read_known_rows(known, remote.imap->a, profile, true);
      auto ex = co_await boost::asio::this_coro::executor;
      auto reading = orvel_core::task::spawn(ex, std::move(filling));
      std::optional<Result<KnownRead, Fault>> read;
      KnownTable::Filled filled = [&reading, &read] { return read_done(reading, read); };
      auto connecting = connect_while(remote.providers, *remote.imap, profile, known, std::move(filled),
                                      remote.fixture);
      auto session = co_await std::move(connecting);
      // A session that failed before it asked still waits for the read: the
      // blocking thread is filling the table.
      if (!read) {
        auto waiting = read_done(reading, read);
        const bool done = co_await std::move(waiting);
        (void)done;
      }
      if (!*read) co_return Err(std::move(*read).error());
      if (!session) co_return Err(std::move(session).error());
      if (!session->source) co_return Err(Fault(Fault::Offline{}));
      FreshSource out;
      out.features = capability_text(session->capabilities);
      out.source = std::move(session->source);
      out.reader = std::move((*read)->reader);
      co_return out;
    }
    auto session = co_await connect(remote.providers, *remote.imap, profile, std::move(known), remote.fixture, false);
    if (!session) co_return Err(std::move(session).error());
    // A session that signed in without a mail source cannot serve the work.
    if (!session->source) co_return Err(Fault(Fault::Offline{}));
    FreshSource out;
    out.features = capability_text(session->capabilities);
    out.source = std::move(session->source);
    co_return out;
  }
  if (remote.kind == Remote::Kind::Gmail) {
    std::vector<orvel_source::ReplicaEntry> entries;
    if (remote.load) {
      auto loaded = co_await load_google_known(remote.account, profile);
      if (!loaded) co_return Err(std::move(loaded).error());
      entries = std::move(*loaded);
    }
    std::unique_ptr<orvel_source::Source> source = gmail_source(remote, std::move(entries));
    if (!source) co_return Err(Fault(Fault::Invalid{}));
    co_return FreshSource{std::move(source), std::string(kGmailFeatures), std::nullopt};
  }
  if (remote.kind != Remote::Kind::Synthetic || !remote.demo) co_return Err(Fault(Fault::Invalid{}));
  auto source = source_synthetic::account(*remote.demo, remote.account);
  if (!source) co_return Err(Fault(Fault::Invalid{}));
  co_return FreshSource{std::move(source), {}, std::nullopt};
}

boost::asio::awaitable<Result<Opened, Fault>> SourceOpener::open(const Remote& remote,
                                                                 const std::filesystem::path& profile) {
  auto opening = open_source(remote, profile);
  auto fresh = co_await std::move(opening);
  if (!fresh) co_return Err(std::move(fresh).error());
  if (!fresh->source) co_return Err(Fault(Fault::Invalid{}));
  // A failed discovery drops the source, which closes its connection.
  auto discovery = co_await fresh->source->discover();
  if (!discovery) co_return Err(Fault::from(discovery.error()));
  Opened out;
  // An IMAP account keeps one position per folder, so every folder is pulled;
  // the other sources keep the account's one stream.
  if (remote.kind == Remote::Kind::Imap) {
    for (const auto& c : discovery->collections) out.collections.push_back(c.id);
  } else {
    out.collections.push_back(discovery->stream);
  }
  out.discovery = std::move(*discovery);
  out.source = std::move(fresh->source);
  out.features = std::move(fresh->features);
  out.reader = std::move(fresh->reader);
  co_return out;
}

}  // namespace orvel_engine::worker
