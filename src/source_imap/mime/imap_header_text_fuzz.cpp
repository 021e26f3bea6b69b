// Fuzzes reading header bytes as text: never crash, always valid UTF-8,
// cut only past the limit, and valid UTF-8 input comes back unchanged; and
// reading internal dates: never crash, whole seconds; and reading a whole
// fetched message with these bytes as its header: never fails, valid text,
// every list within its bound; and the parser's reading of the header block:
// the same from the lines it needs as from the whole block.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_text/utf8.hpp"
#include "source_imap/mime/header.hpp"
#include "source_imap/mime/header_block.hpp"
#include "source_imap/mime/header_text.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void read_message(std::string_view bytes) {
  using namespace source_imap;
  std::vector<wire::FetchItem> items(3);
  items[0].name = "UID";
  items[0].value = {wire::Value::Kind::Number, "1", {}};
  items[1].name = "FLAGS";
  items[1].value.kind = wire::Value::Kind::List;
  items[2].name = "BODY[HEADER]";
  items[2].value = {wire::Value::Kind::String, std::string(bytes), {}};
  const auto changes = mime::header(std::string("example.com"), "a", "f", 1, items);
  require(changes.has_value() && (changes->size() == 4 || changes->size() == 5));
  using orvel_source::Change;
  const auto& conversation = std::get<Change::Conversation>((*changes)[0].v).value;
  const auto& entry = std::get<Change::Entry>((*changes)[1].v).value;
  const auto& headers = std::get<Change::Headers>((*changes)[2].v).headers;
  const auto& link = std::get<Change::Link>((*changes)[3].v);
  require(orvel_text::valid_utf8(conversation.title) && orvel_text::valid_utf8(entry.author.name));
  require(orvel_text::valid_utf8(headers.mid) && orvel_text::valid_utf8(headers.subject));
  require(headers.bcc.size() <= 100 && headers.refs.size() <= 64 &&
          link.keys.size() <= mime::kAliasLimit + 1);
  require(!entry.parts.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap::mime;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const HeaderText t = header_text(bytes);
  require(orvel_text::valid_utf8(t.text));
  require(t.cut == (size > kHeaderLimit));
  if (orvel_text::valid_utf8(bytes) && !t.cut) require(t.text == bytes);
  (void)threading("a", "e", {}, {}, std::string(bytes), std::string(bytes));
  (void)display_address(bytes, std::string(bytes));
  if (const auto ms = internal_date_ms(bytes)) require(*ms % 1000 == 0);
  read_message(bytes);
  // The parser given only the lines it needs reads what it reads of them all.
  require(read_header_block(t.text) == read_whole_header_block(t.text));
  return 0;
}
