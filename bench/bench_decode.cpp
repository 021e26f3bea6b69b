// The part body decoders on mail-shaped bodies (8 MB, 76-character lines),
// each beside a straight-line decoder of the same bytes in the same run: a
// table loop that knows nothing of recipes, padding rules or streaming, the
// pace a real decoder should come close to. And the body structure walk
// over the structures of a recorded reply of 20,000 messages.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_mail/base64.hpp"
#include "source_imap/mime/decode.hpp"
#include "source_imap/mime/parts.hpp"

namespace {

constexpr std::size_t kBodyBytes = 8 * 1000 * 1000;
constexpr int kMessages = 20000;

std::string data() {
  std::string d(kBodyBytes / 4 * 3, '\0');
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 131 + (i >> 9));
  return d;
}

const std::string& base64_body() {
  static const std::string body = [] {
    const std::string flat = orvel_mail::base64::encode(data());
    std::string b;
    for (std::size_t i = 0; i < flat.size(); i += 76) {
      b.append(flat, i, 76);
      b += "\r\n";
    }
    return b;
  }();
  return body;
}

// Mostly ASCII prose with an escape every few words and soft breaks at 76.
const std::string& qp_body() {
  static const std::string body = [] {
    std::string b;
    std::size_t col = 0;
    for (std::size_t i = 0; b.size() < kBodyBytes; ++i) {
      std::string_view piece = i % 7 == 0 ? "=C3=A9" : i % 3 == 0 ? "word " : "text ";
      if (col + piece.size() > 75) {
        b += "=\r\n";
        col = 0;
      }
      b += piece;
      col += piece.size();
    }
    return b;
  }();
  return body;
}

constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  constexpr std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < a.size(); ++i) t[static_cast<unsigned char>(a[i])] = static_cast<uint8_t>(i);
  return t;
}();

// Every alphabet byte in, three bytes out per four; nothing checked.
std::string straight_base64(std::string_view in) {
  std::string out(in.size() / 4 * 3, '\0');
  char* w = out.data();
  uint32_t acc = 0;
  int have = 0;
  for (char c : in) {
    const uint8_t v = kValues[static_cast<unsigned char>(c)];
    if (v == 0xFF) continue;
    acc = (acc << 6) | v;
    if (++have == 4) {
      *w++ = static_cast<char>(acc >> 16);
      *w++ = static_cast<char>(acc >> 8);
      *w++ = static_cast<char>(acc);
      have = 0;
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

int hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// "=XX" becomes a byte, "=" CR LF goes; nothing checked.
std::string straight_qp(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out += in[i];
    } else if (i + 2 < in.size() && in[i + 1] == '\r') {
      i += 2;
    } else if (i + 2 < in.size()) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    }
  }
  return out;
}

void Base64Whole(benchmark::State& state) {
  const std::string& body = base64_body();
  for (auto _ : state) {
    auto r = source_imap::mime::decode_transfer("2:application/zip:base64:unknown", body);
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void Base64Streamed(benchmark::State& state) {
  const std::string& body = base64_body();
  constexpr std::size_t kRange = 4194304;
  for (auto _ : state) {
    source_imap::mime::Base64Stream s;
    std::size_t out = 0;
    for (std::size_t i = 0; i < body.size(); i += kRange) out += s.push(std::string_view(body).substr(i, kRange))->size();
    out += s.finish()->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void Base64StraightLine(benchmark::State& state) {
  const std::string& body = base64_body();
  for (auto _ : state) benchmark::DoNotOptimize(straight_base64(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void QuotedPrintableWhole(benchmark::State& state) {
  const std::string& body = qp_body();
  for (auto _ : state) {
    auto r = source_imap::mime::decode_transfer("1:text/plain:quoted-printable:utf-8", body);
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void QuotedPrintableStraightLine(benchmark::State& state) {
  const std::string& body = qp_body();
  for (auto _ : state) benchmark::DoNotOptimize(straight_qp(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The structures of the recorded reply the reply reader benchmark reads,
// decoded once: the walk is what is measured.
const std::vector<source_imap::wire::Value>& recorded_structures() {
  static const std::vector<source_imap::wire::Value> all = [] {
    std::vector<source_imap::wire::Value> v;
    v.reserve(kMessages);
    char line[512];
    for (int i = 1; i <= kMessages; ++i) {
      std::snprintf(line, sizeof line,
                    "* %d FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
                    "\"quoted-printable\" %d %d NIL NIL NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL "
                    "\"quoted-printable\" %d %d NIL NIL NIL NIL) \"alternative\" (\"boundary\" \"b%d\") NIL NIL NIL))\r\n",
                    i, 1200 + i % 700, 30 + i % 40, 3000 + i % 900, 60 + i % 40, i);
      auto r = source_imap::wire::decode_whole(line);
      if (r)
        if (auto* d = std::get_if<source_imap::wire::Data>(&*r)) v.push_back(d->items.at(0).value);
    }
    return v;
  }();
  return all;
}

void BodyStructures(benchmark::State& state) {
  const auto& all = recorded_structures();
  std::vector<orvel_source::Part> list;
  for (auto _ : state) {
    for (const auto& v : all) {
      list.clear();
      if (!source_imap::mime::parts(v, "", list)) state.SkipWithError("refused");
      benchmark::DoNotOptimize(list.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

}  // namespace

BENCHMARK(Base64Whole)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Streamed)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64StraightLine)->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableStraightLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BodyStructures)->Unit(benchmark::kMillisecond);
