// Fuzzes the scans of attached messages and calendars: any bytes give an
// answer whose texts are valid UTF-8, without failing, and the texts that
// stand alone are free of the blanks the scans trim.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_mail/facts.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace {

[[noreturn]] void die(const char* what, std::string_view out) {
  std::fprintf(stderr, "facts_fuzz: %s\n%.*s\n", what, static_cast<int>(out.size()), out.data());
  std::abort();
}

void text(const char* what, const std::string& s) {
  if (!orvel_text::valid_utf8(s)) die(what, s);
}

void trimmed(const char* what, const std::string& s) {
  text(what, s);
  if (orvel_text::trim_white_space(s).size() != s.size()) die(what, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace facts = orvel_mail::facts;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = facts::message(bytes)) {
    text("subject", m->subject);
    text("from", m->from);
    trimmed("date", m->date);
    if (m->date_ms != facts::rfc5322_date(m->date)) die("date_ms differs from the date", m->date);
  }
  if (auto c = facts::calendar(bytes)) {
    trimmed("method", c->method);
    trimmed("title", c->title);
    trimmed("location", c->location);
    trimmed("organizer_address", c->organizer_address);
    text("start", c->start);
    text("end", c->end);
    text("organizer", c->organizer);
    if (c->all_day && c->start.size() < 10) die("an all-day start without its date", c->start);
  }
  const std::string lossy = [&] {
    std::string s;
    orvel_text::append_lossy_utf8(s, bytes.substr(0, 4096));
    return s;
  }();
  text("decoded words", facts::decode_words(lossy));
  (void)facts::rfc5322_date(lossy);
  const auto t = facts::ics_time(lossy, lossy);
  text("time", t.text);
  return 0;
}
