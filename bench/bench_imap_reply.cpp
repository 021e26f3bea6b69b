// The IMAP response reader on a recorded UID FETCH reply of 20,000 messages
// (flags, dates, sizes, structures and header fields as literals), beside a
// bare memchr line split of the same bytes: the split is the limit any
// reader that looks at every line can reach.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "source_imap/wire/client.hpp"

namespace {

using source_imap::wire::Client;
using source_imap::wire::CommandBody;
using source_imap::wire::NeedInput;

constexpr int kMessages = 20000;
constexpr std::size_t kChunk = 64 * 1024;  // what one socket read brings

// The reply a server sends for UID FETCH 1:* of the fields the sync asks for.
const std::string& recorded_reply() {
  static const std::string reply = [] {
    std::string r;
    r.reserve(kMessages * 900);
    char line[1024];
    for (int i = 1; i <= kMessages; ++i) {
      std::string headers;
      headers += "From: Sender " + std::to_string(i % 97) + " <sender" + std::to_string(i % 97) +
                 "@example.com>\r\n";
      headers += "To: person@example.org\r\n";
      headers += "Subject: About the plans for week " + std::to_string(i % 52) + " and what comes next\r\n";
      headers += "Date: Mon, 4 Mar 2024 09:" + std::to_string(10 + i % 50) + ":00 +0000\r\n";
      headers += "Message-ID: <" + std::to_string(i) + ".1709543400@mail.example.com>\r\n";
      if (i % 3 == 0) headers += "In-Reply-To: <" + std::to_string(i - 1) + ".1709543400@mail.example.com>\r\n";
      headers += "\r\n";
      std::snprintf(line, sizeof line,
                    "* %d FETCH (UID %d FLAGS (%s) INTERNALDATE \"04-Mar-2024 09:30:00 +0000\" "
                    "RFC822.SIZE %d MODSEQ (%d) BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
                    "\"quoted-printable\" %d %d NIL NIL NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL "
                    "\"quoted-printable\" %d %d NIL NIL NIL NIL) \"alternative\" (\"boundary\" \"b%d\") NIL NIL NIL) "
                    "BODY[HEADER.FIELDS (FROM TO CC SUBJECT DATE MESSAGE-ID IN-REPLY-TO REFERENCES)] {%zu}\r\n",
                    i, i, i % 4 == 0 ? "" : "\\Seen", 4000 + i % 9000, 100 + i, 1200 + i % 700, 30 + i % 40,
                    3000 + i % 900, 60 + i % 40, i, headers.size());
      r += line;
      r += headers;
      r += ")\r\n";
    }
    r += "G OK UID FETCH completed\r\n";
    return r;
  }();
  return reply;
}

void ReplyReader(benchmark::State& state) {
  const std::string& reply = recorded_reply();
  for (auto _ : state) {
    Client client(9437184, false);
    if (!client.enqueue("G", CommandBody::plain(CommandBody::Kind::Fetch, true, "FETCH 1:* (UID FLAGS)"))) {
      state.SkipWithError("command refused");
      return;
    }
    std::size_t fed = 0;
    std::size_t events = 0;
    for (;;) {
      auto step = client.next();
      if (std::holds_alternative<NeedInput>(step)) {
        if (fed == reply.size()) break;
        const std::size_t n = std::min(kChunk, reply.size() - fed);
        client.enqueue_input(std::string_view(reply).substr(fed, n));
        fed += n;
        continue;
      }
      if (std::holds_alternative<source_imap::wire::ClientError>(step)) {
        state.SkipWithError("the reader refused the reply");
        return;
      }
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(ReplyReader)->Unit(benchmark::kMillisecond);

void MemchrLineSplit(benchmark::State& state) {
  const std::string& reply = recorded_reply();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = reply.data();
    const char* end = p + reply.size();
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(nl) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(MemchrLineSplit)->Unit(benchmark::kMillisecond);

}  // namespace
