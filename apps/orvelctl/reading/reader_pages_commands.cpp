#include "orvelctl/reading/reader_pages_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
namespace rd = orvel_api::reader;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::json::debug_text;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

double float_ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string two_places(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

const char* boolean(bool b) {
  return b ? "true" : "false";
}

bool has_flag(Words words, std::string_view flag) {
  return std::find(words.begin(), words.end(), flag) != words.end();
}

// One page of the conversation, or "bad reader" for an answer of another kind.
orvel_core::Result<rd::ReaderPage, std::string> page_of(Link& link, cmd::Command request) {
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(std::move(request)));
  auto* page = std::get_if<Answer::Reader>(&reply.second.v);
  if (page == nullptr) return Err(std::string("bad reader"));
  return std::move(page->value);
}

}  // namespace

bool newest_is_last(const rd::ReaderPage& tail) {
  if (tail.messages.empty()) return false;
  const auto last = tail.messages.back().header.date;
  return std::none_of(tail.messages.begin(), tail.messages.end(),
                      [&](const rd::ReaderMessage& m) { return m.header.date > last; });
}

double median_ms(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

Outcome reader_pages(Link& link, Words words) {
  if (words.size() < 3) return Err(std::string(kUsage));
  const list::Key key{words[1], words[2]};

  const auto start = Clock::now();
  std::uint64_t pages = 0, messages = 0;
  std::optional<std::string> after;
  do {
    ORVEL_TRY_ASSIGN(auto page, page_of(link, cmd::Reader{key, after}));
    ++pages;
    messages += page.messages.size();
    after = std::move(page.next);
  } while (after);
  const auto whole = Clock::now() - start;

  const auto tail_start = Clock::now();
  ORVEL_TRY_ASSIGN(auto tail, page_of(link, cmd::ReaderTail{key}));
  const auto tail_end = Clock::now();

  std::uint64_t earlier_all = tail.messages.size();
  std::optional<std::string> before = tail.earlier;
  while (before) {
    ORVEL_TRY_ASSIGN(auto page, page_of(link, cmd::ReaderEarlier{key, *before}));
    earlier_all += page.messages.size();
    before = std::move(page.earlier);
  }
  const auto earlier = Clock::now() - tail_end;

  link.out() << "total=" << tail.total << " reader_pages=" << pages << " messages=" << messages
             << " whole_ms=" << whole_ms(whole) << " tail_first_ms=" << whole_ms(tail_end - tail_start)
             << " tail_messages=" << tail.messages.size()
             << " newest_is_last=" << boolean(newest_is_last(tail)) << " earlier_all=" << earlier_all
             << " earlier_ms=" << whole_ms(earlier) << '\n';
  return {};
}

Outcome reader_bodies(Link& link, Words words) {
  if (words.size() < 3) return Err(std::string(kUsage));
  const list::Key key{words[1], words[2]};
  std::uint64_t samples = kBodySamples;
  if (auto value = opt(words.subspan(3), "--samples")) {
    ORVEL_TRY_ASSIGN(samples, orvelctl::words::parse_u64(*value));
  }
  // No pass gives no median: one pass at least.
  samples = std::max<std::uint64_t>(samples, 1);

  std::vector<double> two_trips, one_read;
  std::size_t bodies = 0;
  for (std::uint64_t pass = 0; pass < samples; ++pass) {
    const auto start = Clock::now();
    ORVEL_TRY_ASSIGN(auto page, page_of(link, cmd::Reader{key, std::nullopt}));
    if (!page.messages.empty()) {
      const std::string last = page.messages.back().header.id;
      for (const auto& m : page.messages) {
        if (!m.header.unread && m.header.id != last) continue;
        ORVEL_TRY(link.ask_id(cmd::RichBody{key, m.header.id, false}));
      }
    }
    two_trips.push_back(float_ms(Clock::now() - start));

    const auto one = Clock::now();
    ORVEL_TRY_ASSIGN(auto reply,
                     link.ask_id(cmd::ReaderWithBodies{key, std::nullopt, std::nullopt, false}));
    one_read.push_back(float_ms(Clock::now() - one));
    const auto* with = std::get_if<Answer::ReaderWithBodies>(&reply.second.v);
    if (with == nullptr) return Err(std::string("bad reply"));
    bodies = with->bodies.size();
  }
  link.out() << "bodies=" << bodies << " two_round_trips_ms=" << two_places(median_ms(two_trips))
             << " one_read_ms=" << two_places(median_ms(one_read)) << '\n';
  return {};
}

Outcome rich_body(Link& link, Words words) {
  if (words.size() < 4) return Err(std::string(kUsage));
  const list::Key key{words[1], words[2]};
  const std::string& message = words[3];
  const auto options = words.subspan(4);
  if (has_flag(options, "--hydrate")) {
    ORVEL_TRY(link.ask_id(cmd::Hydrate{key, message}));
  }
  ORVEL_TRY_ASSIGN(auto rich, link.ask_id(cmd::RichBody{key, message, false}));
  const auto* answer = std::get_if<Answer::RichBody>(&rich.second.v);
  if (answer == nullptr || !answer->value) return Err(std::string("HTML not cached"));
  const auto& html = *answer->value;
  std::ostream& out = link.out();
  out << "utf8_bytes=" << html.html.size() << " inline_images=" << html.inline_images.size()
      << " legacy_metadata=" << boolean(html.legacy_metadata) << '\n';
  if (has_flag(options, "--text")) out << "html=" << debug_text(html.html) << '\n';
  for (const auto& image : html.inline_images)
    out << "cid=" << debug_text(image.content_id) << " mime=" << image.mime
        << " bytes=" << image.bytes.size() << '\n';

  ORVEL_TRY_ASSIGN(auto plain, link.ask_id(cmd::Body{key, message}));
  const auto* body = std::get_if<Answer::Body>(&plain.second.v);
  if (body == nullptr || !body->value) return Err(std::string("compatibility body missing"));
  const auto& bytes = body->value->data;
  if (!std::equal(bytes.begin(), bytes.end(), html.html.begin(), html.html.end(),
                  [](std::uint8_t b, char c) { return b == static_cast<unsigned char>(c); }))
    return Err(std::string("Body mismatch"));
  out << "legacy_body_matches=true\n";
  return {};
}

}  // namespace orvelctl::engine
