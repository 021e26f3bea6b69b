// Throughput of the text work done on every message body: HTML to plain text,
// and the analysis behind questions over mail (own text, sentences, words).

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "orvel_core/html_text.hpp"
#include "orvel_core/know_text.hpp"

namespace {

// A newsletter of about 100 KB: nested layout tables, inline styles, links,
// images, entities, a head with style and a JSON-LD script.
std::string newsletter() {
  std::string h =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>The Weekly Harbour</title>"
      "<style>body{margin:0;padding:0}.card{border:1px solid #ddd;border-radius:8px}"
      "td{font-family:Helvetica,Arial,sans-serif}</style>"
      "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"Organization\"}"
      "</script></head><body><table role=\"presentation\" width=\"100%\" cellpadding=\"0\"><tr><td align=\"center\">";
  int story = 0;
  while (h.size() < 100 * 1024) {
    ++story;
    h += "<table class=\"card\" width=\"600\" style=\"margin:12px auto;background:#ffffff\"><tr><td style=\"padding:16px\">"
         "<h2 style=\"font-size:20px;color:#223\">Story ";
    h += std::to_string(story);
    h += ": Harbour lights &amp; the winter market</h2>"
         "<img src=\"https://news.example/img/";
    h += std::to_string(story);
    h += ".png\" alt=\"Market stalls\" width=\"568\" height=\"240\">"
         "<p style=\"line-height:1.5\">The market opens on Saturday at 9&nbsp;am with more than forty stalls, "
         "from caf&eacute; roasters to glass blowers. <b>Parking</b> is free after 5&nbsp;pm, and the ferry runs "
         "every twenty minutes &mdash; see the <a href=\"https://news.example/timetable?utm_source=mail&amp;id=";
    h += std::to_string(story);
    h += "\">timetable</a>.</p><ul><li>Hot chestnuts &amp; cider</li><li>Live music from 2&nbsp;pm</li>"
         "<li>Children&rsquo;s lantern walk</li></ul><p>&ldquo;We expect a busy weekend,&rdquo; said the organiser."
         "<br>Read more on our site.</p></td></tr></table>";
  }
  h += "<p style=\"font-size:11px;color:#888\">You receive this because you subscribed. "
       "<a href=\"https://news.example/unsubscribe\">Unsubscribe</a></p></td></tr></table></body></html>";
  return h;
}

// A plain reply thread of about 20 KB: a short answer above quoted history.
std::string reply_thread() {
  std::string t =
      "Hi Sam,\n\nThanks for sending the draft over. I read it on the train this morning and I think the "
      "structure works. Could we move the budget section before the timeline? Also, when is the review "
      "meeting: Tuesday at 3pm or Wednesday morning?\n\nBest,\nAlex\n\n";
  int level = 0;
  while (t.size() < 20 * 1024) {
    ++level;
    t += "On Mon, 3 Mar 2025 at 10:";
    t += std::to_string(10 + level % 50);
    t += ", Sam Rivera <sam@example.org> wrote:\n";
    std::string prefix(static_cast<size_t>(level % 4) + 1, '>');
    for (int line = 0; line < 12; ++line) {
      t += prefix;
      t += " The quarterly report is nearly done; I still need the figures for March and the notes from "
           "the supplier call. Let me know if the new layout is easier to read.\n";
    }
    t += "\n";
  }
  return t;
}

void BM_HtmlToText(benchmark::State& state) {
  const std::string html = newsletter();
  for (auto _ : state) benchmark::DoNotOptimize(orvel_core::html_text::html_to_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_HtmlToText);

void BM_HtmlToTextThenAnalyse(benchmark::State& state) {
  const std::string html = newsletter();
  for (auto _ : state) {
    auto text = orvel_core::html_text::html_to_text(html);
    benchmark::DoNotOptimize(orvel_core::know_text::sentences(text));
    benchmark::DoNotOptimize(orvel_core::know_text::words_of(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_HtmlToTextThenAnalyse);

// Runs of "&amp" with no ";" anywhere: the time must grow linearly with the
// length (the complexity fit should report O(N)).
void BM_HtmlToTextAmpersandRuns(benchmark::State& state) {
  std::string html;
  const auto size = static_cast<std::size_t>(state.range(0));
  html.reserve(size);
  while (html.size() < size) html += "&amp";
  for (auto _ : state) benchmark::DoNotOptimize(orvel_core::html_text::html_to_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
  state.SetComplexityN(static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_HtmlToTextAmpersandRuns)
    ->Arg(100 * 1024)
    ->Arg(400 * 1024)
    ->Arg(1600 * 1024)
    ->Complexity(benchmark::oN);

// own_text stops at the first attribution line, so only the bytes up to the end
// of that line are credited, not the quoted history below it.
void BM_OwnText(benchmark::State& state) {
  const std::string text = reply_thread();
  const std::string_view attribution = " wrote:\n";
  const size_t read = text.find(attribution) + attribution.size();
  const size_t own = orvel_core::know_text::own_text(text).size();
  for (auto _ : state) benchmark::DoNotOptimize(orvel_core::know_text::own_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(read));
  state.counters["bytes_read"] = static_cast<double>(read);
  state.counters["own_bytes"] = static_cast<double>(own);
}
BENCHMARK(BM_OwnText);

void BM_SentencesAndWords(benchmark::State& state) {
  const std::string text = reply_thread();
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvel_core::know_text::sentences(text));
    benchmark::DoNotOptimize(orvel_core::know_text::words_of(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SentencesAndWords);

void BM_BestPassage(benchmark::State& state) {
  const std::string text = reply_thread();
  const std::vector<std::string> terms = {"review", "meeting", "tuesday"};
  for (auto _ : state)
    benchmark::DoNotOptimize(orvel_core::know_text::best_passage(text, terms, orvel_core::know_text::Want::When, 400));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BestPassage);

}  // namespace
