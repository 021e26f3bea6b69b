// Fuzzes the readers of the joining and pairing messages on any bytes, and
// the checks that follow them. Never crash; what reads was UTF-8 and writes
// back to a body that reads as the same record; the accounts taken from a
// preview keep every limit and show names that are never empty and at most
// 64 characters; a nonce is only ever read from 43 characters, a pairing id
// only accepted at 22. Inputs are cut at 64 KiB so one run stays short.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_server/mesh/join/messages.hpp"
#include "orvel_text/utf8.hpp"

namespace {

namespace join = orvel_server::mesh::join;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "join_messages_fuzz: %s\n", what);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) die(what);
}

constexpr std::size_t kMaxInput = 64 * 1024;

// Offered and Why are only read: they are not written back.
template <class T, bool Writes = true>
void check_reader(std::string_view in, const char* name) {
  auto read = join::read_body<T>(in);
  if (!read) return;
  require(orvel_text::valid_utf8(in), name);
  if constexpr (Writes) {
    std::string out;
    join::write_body(out, *read);
    auto back = join::read_body<T>(out);
    require(back && *back == *read, name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));

  check_reader<join::PreviewAsked>(in, "PreviewAsked");
  check_reader<join::PreviewSaid>(in, "PreviewSaid");
  check_reader<join::JoinAsked>(in, "JoinAsked");
  check_reader<join::Offered, false>(in, "Offered");
  check_reader<join::PairAsked>(in, "PairAsked");
  check_reader<join::PairSaid>(in, "PairSaid");
  check_reader<join::PairOpened>(in, "PairOpened");
  check_reader<join::PairEnd>(in, "PairEnd");
  check_reader<join::Why, false>(in, "Why");

  if (auto said = join::read_body<join::PreviewSaid>(in)) {
    if (auto taken = join::taken_accounts(*said)) {
      require(taken->size() <= 64, "more than 64 accounts taken");
      for (const auto& a : *taken) {
        require(!a.id.empty() && a.id.size() <= 64 && a.kind.size() <= 16, "an id or kind past its limit");
        require(a.address.size() <= 512 && a.mailbox.size() <= 512, "an address or mailbox past its limit");
        if (a.name) {
          require(!a.name->empty() && orvel_text::count_chars(*a.name) <= 64, "a name shown empty or too long");
        }
      }
    }
  }
  if (join::read_nonce(in)) require(in.size() == 43, "a nonce read from other than 43 characters");
  if (join::pairing_id_ok(in)) require(in.size() == 22, "a pairing id of other than 22 characters");
  return 0;
}
