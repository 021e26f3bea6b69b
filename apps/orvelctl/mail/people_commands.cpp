#include "orvelctl/mail/people_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/mail_actions.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_text/utf8.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/mail/export_commands.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_core::Err;
using orvel_core::json::debug_text;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPeopleUsage = "people ACCOUNT|--all QUERY [--samples N]";
constexpr std::string_view kImagesUsage =
    "images list | allow SENDER [--account A] [--added-ms N] | forbid SENDER";
constexpr std::uint64_t kPeopleLimit = 8;
constexpr std::uint64_t kMostSamples = 250;
constexpr std::chrono::milliseconds kAttachmentTurn{50};

const char* boolean(bool b) { return b ? "true" : "false"; }

std::string path_text(const std::filesystem::path& path) {
  std::string text;
  orvel_text::append_lossy_utf8(text, path.native());
  return text;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> percentiles(std::vector<std::uint64_t> times) {
  std::sort(times.begin(), times.end());
  const auto n = times.size();
  return {times[n / 2], times[((n - 1) * 95) / 100]};
}

Outcome people(Link& link, Words words) {
  const bool sampled = words.size() == 5 && words[3] == "--samples";
  if (words.size() != 3 && !sampled) return Err(std::string(kPeopleUsage));
  std::uint64_t samples = 1;
  if (sampled) {
    ORVEL_TRY_ASSIGN(samples, words::parse_u64(words[4]));
    samples = std::clamp<std::uint64_t>(samples, 1, kMostSamples);
  }
  std::optional<std::string> account;
  if (words[1] != "--all") account = words[1];
  std::vector<std::uint64_t> kept;
  kept.reserve(samples);
  for (std::uint64_t i = 0; i < samples; ++i) {
    const auto sent = Clock::now();
    ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::People{account, words[2], kPeopleLimit}));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
    auto* hits = std::get_if<Answer::People>(&reply.second.v);
    if (hits == nullptr) return Err(std::string("invalid people reply"));
    kept.push_back(static_cast<std::uint64_t>(us));
    if (i == 0)
      for (const auto& h : hits->value)
        link.out() << "name=" << debug_text(h.name) << " address=" << h.address
                   << " written_to=" << boolean(h.written_to) << " last_seen_ms=" << h.last_seen_ms << '\n';
  }
  const auto n = kept.size();
  const auto [p50, p95] = percentiles(std::move(kept));
  link.out() << "samples=" << n << " p50_us=" << p50 << " p95_us=" << p95 << '\n';
  return {};
}

Outcome images(Link& link, Words words) {
  const auto usage = [] { return Outcome(Err(std::string(kImagesUsage))); };
  if (words.size() < 2) return usage();
  std::optional<cmd::Command> command;
  if (words[1] == "list" && words.size() == 2) {
    command = cmd::ImageSenders{};
  } else if (words[1] == "allow" && words.size() >= 3) {
    const Words rest = words.subspan(3);
    cmd::AllowImages allow{words[2], std::nullopt, std::nullopt};
    if (auto account = opt(rest, "--account")) allow.account = std::string(*account);
    if (auto added = opt(rest, "--added-ms")) {
      ORVEL_TRY_ASSIGN(auto ms, words::parse_i64(*added));
      allow.added_ms = ms;
    }
    command = std::move(allow);
  } else if (words[1] == "forbid" && words.size() == 3) {
    command = cmd::ForbidImages{words[2]};
  } else {
    return usage();
  }
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(std::move(*command)));
  // Only the full list after the change is shown; any other answer is dropped.
  if (const auto* list = std::get_if<Answer::ImageSenders>(&reply.second.v)) {
    link.out() << "senders=" << list->value.size() << '\n';
    for (const auto& s : list->value)
      link.out() << "  " << s.sender << " account=" << debug_text(s.account) << " added_ms=" << s.added_ms
                 << '\n';
  }
  return {};
}

Outcome attachment(Link& link, Words words, const TakeProgress& take, std::chrono::milliseconds limit) {
  if (words.size() < 5) return Err(std::string(kUsage));
  const Words rest = words.subspan(5);
  orvel_api::list::Key key{words[1], words[2]};
  cmd::Command command = cmd::Attachment{key, words[3], words[4]};
  if (auto to = opt(rest, "--save"))
    command = cmd::SaveAttachment{key, words[3], words[4], std::string(*to),
                                  std::find(rest.begin(), rest.end(), "--overwrite") != rest.end()};
  auto& out = link.out();
  const auto start = Clock::now();
  auto submitted = link.submit(std::move(command));
  if (!submitted) return Err(submitted.error().message());
  const std::uint64_t request = *submitted;

  std::optional<Clock::time_point> cancel_at;
  if (auto after = opt(rest, "--cancel-after-ms")) {
    ORVEL_TRY_ASSIGN(auto ms, words::parse_u64(*after));
    // Held below the clock's range; a time past the deadline never comes.
    cancel_at = start + std::chrono::milliseconds(
                            std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(limit.count()) * 2));
  }
  const auto deadline = Clock::now() + limit;

  const auto print_progress = [&] {
    while (auto p = take()) {
      if (p->request != request) continue;
      out << "progress t_ms=" << whole_ms_since(start) << " stage=" << debug_text(p->stage)
          << " received=" << p->received << " total=" << debug_text(p->total) << '\n';
    }
  };

  std::optional<Event::Reply> reply;
  for (;;) {
    print_progress();
    if (cancel_at && Clock::now() >= *cancel_at) {
      auto cancelled = link.submit(cmd::CancelAttachment{request});
      if (!cancelled) return Err(cancelled.error().message());
      out << "cancel sent t_ms=" << whole_ms_since(start) << '\n';
      cancel_at.reset();
    }
    auto event = link.next(std::min(Clock::now() + kAttachmentTurn, deadline));
    if (event) {
      if (auto* r = std::get_if<Event::Reply>(&event->v); r && r->id == request) {
        reply = std::move(*r);
        break;
      }
    }
    if (Clock::now() > deadline) return Err(std::string("attachment timed out"));
  }
  print_progress();

  const auto t_ms = whole_ms_since(start);
  if (!reply->result) {
    out << "refused=" << debug_text(reply->result.error()) << " t_ms=" << t_ms << '\n';
    return {};
  }
  if (const auto* file = std::get_if<Answer::Attachment>(&reply->result->v)) {
    const auto& f = file->value;
    std::error_code ec;
    const bool cached = std::filesystem::exists(f.path.value, ec);
    out << "attachment name=" << debug_text(f.name) << " mime=" << f.mime
        << " detected=" << debug_text(f.detected) << " bytes=" << f.bytes << " cached_file=" << boolean(cached)
        << " saved_to=" << debug_text(f.saved_to) << " t_ms=" << t_ms << " path=" << path_text(f.path.value)
        << '\n';
    return {};
  }
  out << "unexpected=" << debug_text(*reply->result) << '\n';
  return {};
}

Outcome attachment_call(Call& call) {
  auto progress = call.client.engine().subscribe_transfers();
  ClientLink link(call.client);
  const TakeProgress take = [&progress]() -> std::optional<orvel_api::reader::TransferProgress> {
    auto next = progress.try_recv();
    if (!next) return std::nullopt;
    return std::move(*next);
  };
  return attachment(link, call.words, take);
}

}  // namespace orvelctl::engine
