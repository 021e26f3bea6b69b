// Fuzzes the body structure walk with whatever FETCH responses the reader
// accepts: never crash, never more records than the limit, and every id
// either a bare section number or a recipe of exactly four token fields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "source_imap/mime/parts.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void walk(const source_imap::wire::Value& v) {
  using namespace source_imap::mime;
  std::vector<orvel_source::Part> list;
  (void)parts(v, "", list);
  require(list.size() <= kMostParts);
  for (const auto& p : list) {
    std::size_t fields = 1;
    for (char c : p.id) fields += c == ':';
    require(fields == 1 || fields == 4);
    require(!p.downloadable || fields == 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap::wire;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The bytes as a whole response, and as the structure inside a FETCH.
  for (const std::string& bytes : {std::string(input), "* 1 FETCH (BODYSTRUCTURE " + std::string(input) + ")\r\n"}) {
    auto r = decode_whole(bytes);
    if (!r) continue;
    if (auto* d = std::get_if<Data>(&*r)) {
      for (const FetchItem& item : d->items) walk(item.value);
      for (const Value& v : d->values) walk(v);
    }
  }
  // Parameter lists from the input cut at NULs.
  std::vector<source_imap::mime::Parameter> ps;
  std::string_view rest = input;
  while (!rest.empty() && ps.size() < 200) {
    const std::size_t a = rest.find('\0');
    const std::string_view key = rest.substr(0, a);
    rest = a == std::string_view::npos ? std::string_view() : rest.substr(a + 1);
    const std::size_t b = rest.find('\0');
    ps.emplace_back(std::string(key), std::string(rest.substr(0, b)));
    rest = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);
  }
  for (const char* name : {"name", "filename", "charset"}) (void)source_imap::mime::param(ps, name);
  (void)source_imap::mime::words(input);
  return 0;
}
