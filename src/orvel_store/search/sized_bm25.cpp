// bm25 with the row's column sizes given. The arithmetic is FTS5's own, step
// for step and in the same order, so the figures are bit for bit those of
// bm25: the same average size and inverse frequencies (from the index's own
// totals and a count of each phrase's rows), the same weighted frequencies
// (the instances in their order), the sizes summed as integers, k1 = 1.2,
// b = 0.75. Only the way to the sizes differs: bm25 steps a statement of its
// own for every row, while here they come as a value from the statement's
// join, a seek in the same program.

#include "orvel_store/search/sized_bm25.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel_store::search {

namespace {

constexpr double k1 = 1.2;
constexpr double b = 0.75;

// What a phrase of `hits` rows among the index's `rows` weighs.
double phrase_idf(sqlite3_int64 rows, sqlite3_int64 hits) {
  // A phrase in more than half the rows would weigh below zero.
  double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// What a phrase's weighted frequency `freq` in a row of `d` tokens gives,
// before its weight.
double phrase_factor(double freq, double d, double avgdl) {
  return (freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * d / avgdl));
}

// What a query's rows share: computed at its first row.
struct Figures {
  int phrases = 0;
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<sqlite3_int64*>(user);
  return SQLITE_OK;
}

void drop_figures(void* p) {
  delete static_cast<Figures*>(p);
}

// `known` is the number of rows the query matches when the caller counted
// them (negative when not): for a query of one phrase it is that phrase's
// count, which is then not counted again.
int query_figures(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_int64 known, Figures** out) {
  *out = static_cast<Figures*>(api->xGetAuxdata(fts, 0));
  if (*out) return SQLITE_OK;
  auto* f = new Figures;
  f->phrases = api->xPhraseCount(fts);
  f->idf.assign(static_cast<std::size_t>(f->phrases), 0.0);
  f->freq.assign(static_cast<std::size_t>(f->phrases), 0.0);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) f->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; rc == SQLITE_OK && i < f->phrases; ++i) {
    sqlite3_int64 hits = 0;
    if (known >= 0 && f->phrases == 1) {
      hits = known;
    } else {
      rc = api->xQueryPhrase(fts, i, &hits, count_row);
    }
    if (rc == SQLITE_OK) f->idf[static_cast<std::size_t>(i)] = phrase_idf(rows, hits);
  }
  if (rc != SQLITE_OK) {
    delete f;
    return rc;
  }
  // On failure the figures are dropped by SQLite itself.
  rc = api->xSetAuxdata(fts, f, drop_figures);
  if (rc == SQLITE_OK) *out = f;
  return rc;
}

// The sum of the column sizes in `sz`: one SQLite varint per column, read as
// FTS5 reads them (a value of four bytes or more keeps its low 31 bits), and
// nothing after the last. False when the value is not such a list.
bool row_size(sqlite3_value* sz, int columns, int& total) {
  if (sqlite3_value_type(sz) != SQLITE_BLOB) return false;
  const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(sz));
  const int n = sqlite3_value_bytes(sz);
  int at = 0;
  total = 0;
  for (int c = 0; c < columns; ++c) {
    if (at >= n) return false;
    std::uint64_t v = 0;
    int used = 0;
    while (used < 9) {
      // A varint cut short by the end of the value reads as FTS5 would not:
      // refused.
      if (at + used >= n) return false;
      const unsigned char byte = p[at + used];
      ++used;
      if (used == 9) {
        v = (v << 8) | byte;
        break;
      }
      v = (v << 7) | (byte & 0x7f);
      if (!(byte & 0x80)) break;
    }
    at += used;
    std::uint32_t size = static_cast<std::uint32_t>(v);
    if (used > 3) size &= 0x7fffffff;
    total += static_cast<int>(size);
  }
  return at == n;
}

// bm25 of the current row; the arguments from `argv` are the column sizes,
// then the weights. `known` as for query_figures.
void scored(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
            sqlite3_value** argv, sqlite3_int64 known) {
  if (argc < 1) {
    sqlite3_result_error(ctx, "sized_bm25: the column sizes are missing", -1);
    return;
  }
  Figures* f = nullptr;
  int rc = query_figures(api, fts, known, &f);
  int instances = 0;
  if (rc == SQLITE_OK) {
    std::fill(f->freq.begin(), f->freq.end(), 0.0);
    rc = api->xInstCount(fts, &instances);
  }
  const int weights = argc - 1;
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) {
      const double w = weights > column ? sqlite3_value_double(argv[1 + column]) : 1.0;
      f->freq[static_cast<std::size_t>(phrase)] += w;
    }
  }
  int tokens = 0;
  if (rc == SQLITE_OK && !row_size(argv[0], api->xColumnCount(fts), tokens)) rc = SQLITE_CORRUPT_VTAB;
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double d = static_cast<double>(tokens);
  double score = 0.0;
  for (int i = 0; i < f->phrases; ++i) {
    const double freq = f->freq[static_cast<std::size_t>(i)];
    score += f->idf[static_cast<std::size_t>(i)] * phrase_factor(freq, d, f->avgdl);
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

void sized_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                sqlite3_value** argv) {
  scored(api, fts, ctx, argc, argv, -1);
}

void counted_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                  sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) != SQLITE_INTEGER || sqlite3_value_int64(argv[0]) < 0) {
    sqlite3_result_error(ctx, "counted_bm25: the count of matching rows is missing", -1);
    return;
  }
  scored(api, fts, ctx, argc - 1, argv + 1, sqlite3_value_int64(argv[0]));
}

// What a query of one phrase shares, for phrase_part: computed at its first
// row, without counting the phrase's rows.
struct PartFigures {
  int phrases = 0;
  sqlite3_int64 rows = 0;
  double avgdl = 0;
};

void drop_part_figures(void* p) {
  delete static_cast<PartFigures*>(p);
}

// The figures of the current query, made at its first row; null, with the
// error set on `ctx`, when they cannot be read.
PartFigures* part_figures(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx) {
  auto* f = static_cast<PartFigures*>(api->xGetAuxdata(fts, 0));
  if (f) return f;
  f = new PartFigures;
  f->phrases = api->xPhraseCount(fts);
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &f->rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) f->avgdl = static_cast<double>(tokens) / static_cast<double>(f->rows);
  if (rc != SQLITE_OK) {
    delete f;
    sqlite3_result_error_code(ctx, rc);
    return nullptr;
  }
  rc = api->xSetAuxdata(fts, f, drop_part_figures);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return nullptr;
  }
  return f;
}

// phrase_part(mail_fts, figures, sz, weight, ...): the current row's factor
// of bm25 for a query of one phrase, or NULL for a query of more; `figures`
// (a PhraseFigures pointer) is told the phrases and the index's rows.
void phrase_part(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                 sqlite3_value** argv) {
  auto* told = argc >= 2 ? static_cast<PhraseFigures*>(sqlite3_value_pointer(argv[0], kPhraseFigures))
                         : nullptr;
  if (!told) {
    sqlite3_result_error(ctx, "phrase_part: the figures or the column sizes are missing", -1);
    return;
  }
  PartFigures* f = part_figures(api, fts, ctx);
  if (!f) return;
  told->phrases = f->phrases;
  told->rows = f->rows;
  if (f->phrases != 1) {
    sqlite3_result_null(ctx);
    return;
  }
  // The frequency as scored() sums it: the weights of the instances in
  // their order.
  double freq = 0.0;
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  const int weights = argc - 2;
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) freq += weights > column ? sqlite3_value_double(argv[2 + column]) : 1.0;
  }
  int tokens = 0;
  if (rc == SQLITE_OK && !row_size(argv[1], api->xColumnCount(fts), tokens)) rc = SQLITE_CORRUPT_VTAB;
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_double(ctx, phrase_factor(freq, static_cast<double>(tokens), f->avgdl));
}

// The index keeps at most this many bytes of a token, of a text's and of a
// query's alike.
constexpr int kTokenBytes = 32768;

// The tokens of a text as the index's tokenizer gives them; `placed` turns
// false at a token that shares the place of the one before.
struct Tokens {
  std::vector<std::string> list;
  bool placed = true;
};

int take_token(void* user, int flags, const char* token, int bytes, int, int) {
  auto* t = static_cast<Tokens*>(user);
  if (flags & FTS5_TOKEN_COLOCATED) {
    t->placed = false;
    return SQLITE_OK;
  }
  t->list.emplace_back(token, static_cast<std::size_t>(std::min(bytes, kTokenBytes)));
  return SQLITE_OK;
}

// phrase_within(mail_fts, figures, sz, text, phrase, prefix, column, weight,
// ...): the factor phrase_part gives a row of a query of `phrase` in
// `column` alone, from the phrase's places in `text`.
void phrase_within(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
  auto* told = argc >= 6 ? static_cast<PhraseFigures*>(sqlite3_value_pointer(argv[0], kPhraseFigures))
                         : nullptr;
  if (!told || sqlite3_value_type(argv[5]) != SQLITE_INTEGER) {
    sqlite3_result_error(ctx, "phrase_within: the figures, the phrase or its column are missing", -1);
    return;
  }
  PartFigures* f = part_figures(api, fts, ctx);
  if (!f) return;
  told->phrases = f->phrases;
  told->rows = f->rows;
  if (sqlite3_value_type(argv[2]) != SQLITE_TEXT || sqlite3_value_type(argv[3]) != SQLITE_TEXT) {
    told->unsure = true;
    sqlite3_result_null(ctx);
    return;
  }
  Tokens text, phrase;
  const auto tokenize = [&](sqlite3_value* v, Tokens& out) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return api->xTokenize(fts, p ? p : "", sqlite3_value_bytes(v), &out, take_token);
  };
  int rc = tokenize(argv[2], text);
  if (rc == SQLITE_OK) rc = tokenize(argv[3], phrase);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (!text.placed || !phrase.placed || phrase.list.empty()) {
    told->unsure = true;
    sqlite3_result_null(ctx);
    return;
  }
  const bool prefix = sqlite3_value_int64(argv[4]) != 0;
  const auto n = phrase.list.size();
  // Each place the phrase starts at is one instance, as the index counts
  // them (they may overlap).
  std::size_t instances = 0;
  for (std::size_t at = 0; at + n <= text.list.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; same && i < n; ++i) {
      const std::string& t = text.list[at + i];
      const std::string& q = phrase.list[i];
      same = prefix && i + 1 == n ? t.compare(0, q.size(), q) == 0 : t == q;
    }
    if (same) ++instances;
  }
  if (instances == 0) {
    sqlite3_result_null(ctx);
    return;
  }
  const sqlite3_int64 column = sqlite3_value_int64(argv[5]);
  const int weights = argc - 6;
  const double weight = column >= 0 && weights > column ? sqlite3_value_double(argv[6 + column]) : 1.0;
  // Summed one instance at a time, as phrase_part sums them.
  double freq = 0.0;
  for (std::size_t i = 0; i < instances; ++i) freq += weight;
  int tokens = 0;
  if (!row_size(argv[1], api->xColumnCount(fts), tokens)) {
    sqlite3_result_error_code(ctx, SQLITE_CORRUPT_VTAB);
    return;
  }
  sqlite3_result_double(ctx, phrase_factor(freq, static_cast<double>(tokens), f->avgdl));
}

}  // namespace

double phrase_bm25(double factor, sqlite3_int64 rows, sqlite3_int64 hits) {
  // As scored() sums it, for one phrase.
  double score = 0.0;
  score += phrase_idf(rows, hits) * factor;
  return -1.0 * score;
}

int register_sized_bm25(sqlite3* db) {
  fts5_api* fts = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 1, &fts, "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    rc = rc == SQLITE_ROW ? SQLITE_OK : rc;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return rc;
  if (!fts || fts->iVersion < 2) return SQLITE_ERROR;
  rc = fts->xCreateFunction(fts, "sized_bm25", nullptr, sized_bm25, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = fts->xCreateFunction(fts, "phrase_part", nullptr, phrase_part, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = fts->xCreateFunction(fts, "phrase_within", nullptr, phrase_within, nullptr);
  if (rc != SQLITE_OK) return rc;
  return fts->xCreateFunction(fts, "counted_bm25", nullptr, counted_bm25, nullptr);
}

}  // namespace orvel_store::search
