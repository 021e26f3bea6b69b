#include "source_imap/cursor.hpp"

#include <array>

#include "source_imap/entry_id.hpp"

namespace source_imap {

using orvel_core::Err;
using orvel_source::SourceError;

namespace {

// The ":"-separated pieces of `text`, empty ones counted; false when there
// are more than N.
template <std::size_t N>
bool pieces(std::string_view text, std::array<std::string_view, N>& out, std::size_t& count) noexcept {
  count = 0;
  for (;;) {
    const std::size_t colon = text.find(':');
    if (count == N) return false;
    out[count++] = text.substr(0, colon);
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

orvel_core::Result<Cursor, SourceError> Cursor::parse(std::string_view text) {
  const auto invalid = [] { return Err(SourceError(SourceError::InvalidCheckpoint{})); };
  std::array<std::string_view, 6> p;
  std::size_t n = 0;
  if (!pieces(text, p, n) || n < 3) return invalid();
  const auto uidvalidity = decimal_u32(p[0]);
  const auto top = decimal_u32(p[1]);
  const auto next = decimal_u32(p[2]);
  if (!uidvalidity || !top || !next || *next > *top) return invalid();
  Cursor c{*uidvalidity, *top, *next};
  if (n == 3) return c;
  if (n != 6 || p[3] != "f") return invalid();
  const auto flag_modseq = decimal_u64(p[4]);
  const auto flag_after = decimal_u32(p[5]);
  if (!flag_modseq || !flag_after) return invalid();
  c.flag_modseq = *flag_modseq;
  c.flag_after = *flag_after;
  return c;
}

std::optional<uint64_t> Cursor::modseq_to_record(std::optional<uint64_t> examined) const noexcept {
  if (flag_after != 0) return flag_modseq != 0 ? std::optional<uint64_t>(flag_modseq) : std::nullopt;
  return examined;
}

orvel_core::Result<Cursor, SourceError> pull_cursor(std::optional<std::string_view> continuation,
                                                    uint32_t uidvalidity, std::optional<uint64_t> highest_modseq) {
  Cursor c = Cursor::fresh(uidvalidity);
  if (continuation && *continuation != kRetry) {
    auto parsed = Cursor::parse(*continuation);
    if (!parsed) return Err(std::move(parsed).error());
    if (parsed->uidvalidity == uidvalidity) c = *parsed;
  }
  if (c.flag_after == 0) c.flag_modseq = highest_modseq.value_or(0);
  return c;
}

std::string plain_text(uint32_t uidvalidity, uint32_t top, uint32_t next) {
  return std::to_string(uidvalidity) + ':' + std::to_string(top) + ':' + std::to_string(next);
}

std::string flag_text(uint32_t uidvalidity, uint32_t top, uint32_t next, uint64_t flag_modseq,
                      uint32_t flag_after) {
  return plain_text(uidvalidity, top, next) + ":f:" + std::to_string(flag_modseq) + ':' +
         std::to_string(flag_after);
}

std::string checkpoint_text(uint32_t uidvalidity, uint32_t top, std::optional<uint64_t> modseq) {
  std::string text = std::to_string(uidvalidity) + ':' + std::to_string(top);
  if (modseq) text += ':' + std::to_string(*modseq);
  return text;
}

std::string empty_checkpoint(uint32_t uidvalidity) { return std::to_string(uidvalidity) + ":0"; }

uint32_t last_uid(std::optional<std::string_view> continuation, std::optional<std::string_view> checkpoint,
                  uint32_t uidvalidity) noexcept {
  const std::optional<std::string_view> text = continuation ? continuation : checkpoint;
  if (!text) return 0;
  const std::size_t colon = text->find(':');
  if (colon == std::string_view::npos || decimal_u32(text->substr(0, colon)) != uidvalidity) return 0;
  const std::string_view rest = text->substr(colon + 1);
  return decimal_u32(rest.substr(0, rest.find(':'))).value_or(0);
}

bool unchanged(std::string_view checkpoint, uint32_t uidvalidity, uint64_t highest_modseq, bool gmail) noexcept {
  // Outside Gmail the pieces after the third are not looked at.
  std::array<std::string_view, 4> p;
  std::size_t n = 0;
  const bool all = pieces(checkpoint, p, n);
  if (n < 3 || (gmail && (!all || n != 3))) return false;
  return decimal_u32(p[0]) == uidvalidity && decimal_u64(p[2]) == highest_modseq;
}

std::string head_continuation(std::optional<std::string_view> continuation, uint32_t uidvalidity, uint32_t last) {
  if (continuation && continuation->find(":f:") != std::string_view::npos) {
    if (auto c = Cursor::parse(*continuation); c && c->uidvalidity == uidvalidity) {
      return flag_text(c->uidvalidity, c->top, c->next, c->flag_modseq, c->flag_after);
    }
  }
  return plain_text(uidvalidity, last, 0);
}

}  // namespace source_imap
