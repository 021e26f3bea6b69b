// The body fetch job: the account's source chosen by where its mail is, the
// missing parts read within the byte caps, and the inline images the HTML
// refers to. It runs on the task runtime with values only.

#include <algorithm>

#include "orvel_engine/worker/bodies/bodies.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_mail/html_body.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::SourceError;

namespace body_job {

// Field `n` (from 0) of a part id whose fields are joined by ':'.
std::string_view part_field(std::string_view id, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) return {};
    id.remove_prefix(colon + 1);
  }
  return id.substr(0, id.find(':'));
}

// The content ids an HTML part refers to, read in the charset its id names.
void add_references(const PartBytes& sink, std::string_view charset, std::set<std::string, std::less<>>& into) {
  const std::optional<std::string_view> declared =
      charset.empty() ? std::nullopt : std::optional<std::string_view>(charset);
  for (auto& id : orvel_mail::html_body::references(orvel_mail::html_body::decode(sink.bytes(), declared)))
    into.insert(std::move(id));
}

std::string held_text(const PartBytes& sink) {
  const auto bytes = sink.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

asio::awaitable<Result<Bodies, Fault>> read_synthetic(const BodyJob& job) {
  const std::optional<orvel_store::Demo>& demo =
      job.remote && job.remote->demo ? job.remote->demo : job.demo;
  if (!demo) co_return Err(Fault(Fault::Invalid{}));
  auto source = source_synthetic::account(*demo, job.key.account);
  if (!source) co_return Err(Fault(Fault::Invalid{}));
  co_return co_await read_parts(*source, job.message, job.parts, job.inline_parts, job.cap);
}

// A message whose HTML is stored in the older form: its part list read
// afresh from the server, then its body parts (those without a file name)
// and the inline candidates of the new list read on the same session.
asio::awaitable<Result<Bodies, Fault>> reread_structure(const BodyJob& job) {
  const Remote& where = *job.remote;
  if (!where.imap) co_return Err(Fault(Fault::Invalid{}));
  auto loading = load_known(where.providers, where.imap->a, job.profile);
  auto known = co_await std::move(loading);
  if (!known) co_return Err(std::move(known).error());
  auto connecting =
      connect(where.providers, *where.imap, job.profile, std::move(*known), where.fixture, false);
  auto session = co_await std::move(connecting);
  if (!session) co_return Err(std::move(session).error());
  if (!session->source) co_return Err(Fault(Fault::Offline{}));
  if (!session->structure) co_return Err(Fault::from(SourceError(SourceError::Unsupported{})));
  auto rereading = session->structure->reread(job.message);
  auto structure = co_await std::move(rereading);
  if (!structure) co_return Err(Fault::from(structure.error()));
  std::vector<std::string> parts;
  std::vector<InlineCandidate> inline_parts;
  for (const auto& p : *structure) {
    if (p.downloadable && !p.filename) parts.push_back(p.id);
    if (p.cid) inline_parts.push_back(InlineCandidate{p.id, *p.cid, p.size});
  }
  auto reading = read_parts(*session->source, job.message, std::move(parts), std::move(inline_parts), job.cap);
  auto read = co_await std::move(reading);
  (void)co_await session->source->close();
  if (!read) co_return read;
  if (auto* got = std::get_if<Bodies::Parts>(&read->v)) got->structure = std::move(*structure);
  co_return read;
}

asio::awaitable<Result<Bodies, Fault>> fetch_body(const BodyJob& job) {
  if (!job.remote || job.remote->kind == Remote::Kind::Synthetic)
    co_return co_await read_synthetic(job);
  if (job.remote->kind == Remote::Kind::Gmail) co_return co_await read_gmail(job);
  if (job.remote->kind == Remote::Kind::Imap && job.legacy) co_return co_await reread_structure(job);
  // An IMAP account's parts are read through its own session, closed when
  // the read ends.
  if (!job.opener) co_return Err(Fault(Fault::Invalid{}));
  auto opening = job.opener->source(*job.remote, job.profile);
  auto source = co_await std::move(opening);
  if (!source) co_return Err(std::move(source).error());
  auto reading = read_parts(**source, job.message, job.parts, job.inline_parts, job.cap);
  auto read = co_await std::move(reading);
  (void)co_await (*source)->close();
  co_return read;
}

}  // namespace body_job

asio::awaitable<Result<Bodies, Fault>> read_parts(orvel_source::Source& source, std::string message,
                                                  std::vector<std::string> parts,
                                                  std::vector<InlineCandidate> inline_parts,
                                                  std::uint64_t cap) {
  std::uint64_t budget = std::min(cap, kBodyCap);
  Bodies::Parts out;
  std::set<std::string, std::less<>> referenced;
  for (const auto& id : parts) {
    PartBytes sink;
    const orvel_source::PartRequest request{message, id, std::min(budget, kPartCap)};
    auto wrote = co_await source.hydrate(request, sink);
    if (!wrote) co_return Err(Fault::from(wrote.error()));
    if (wrote->cut) out.cut.push_back(id);
    const std::uint64_t readable = wrote->text ? wrote->text->size() : 0;
    const std::uint64_t held = sink.size();
    // A source that reports other than it wrote, or more than the budget, is
    // not trusted with any of the message.
    if (held > budget || readable > budget - held || wrote->written != held)
      co_return Err(Fault(Fault::Invalid{}));
    budget -= readable + held;
    if (body_job::part_field(id, 1) == "text/html")
      body_job::add_references(sink, body_job::part_field(id, 3), referenced);
    std::string bytes = body_job::held_text(sink);
    out.fetched.push_back({id, std::move(bytes), std::move(wrote->text)});
  }

  std::map<std::string, std::size_t, std::less<>> per_cid;
  for (const auto& c : inline_parts) ++per_cid[c.cid];
  for (const auto& c : inline_parts) {
    const std::uint64_t limit = std::min(budget, kPartCap);
    if (!referenced.contains(c.cid) || per_cid[c.cid] != 1 || c.size > limit) continue;
    PartBytes sink;
    const orvel_source::PartRequest request{message, c.part, limit};
    auto wrote = co_await source.hydrate(request, sink);
    if (!wrote) {
      if (std::holds_alternative<orvel_source::SourceError::Limit>(wrote.error().v)) continue;
      co_return Err(Fault::from(wrote.error()));
    }
    const std::uint64_t held = sink.size();
    // The stored size is the server's encoded size, so only what the read
    // reports is held against what it wrote.
    if (wrote->written != held || held > limit || wrote->text)
      co_return Err(Fault(Fault::Invalid{}));
    budget -= held;
    out.fetched.push_back({c.part, body_job::held_text(sink), std::nullopt});
  }
  co_return Bodies(std::move(out));
}

asio::awaitable<Done> single_body_job(BodyJob job) {
  // Every Gmail request of the fetch is admitted at the lane's priority.
  auto fetching = job.lane.run(body_job::fetch_body(job));
  auto outcome = co_await std::move(fetching);
  co_return Done(Done::Bodies{std::move(job.key), std::move(job.message), job.seq, job.generation,
                              std::move(outcome)});
}

}  // namespace orvel_engine::worker
