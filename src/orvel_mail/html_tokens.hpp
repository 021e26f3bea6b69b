#pragma once

// An HTML5 tokenizer without a tree builder: it hands start tags, end tags
// and runs of characters to a sink, which answers after each start tag which
// state the tokenizer goes on in (raw text after `style`, script data after
// `script`, and the like). Comments, doctypes and parse errors reach the sink as nothing.
// No state outside a call; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace orvel_mail::html_tokens {

struct Attribute {
  std::string name;  // ASCII lower case
  std::string value;  // character references decoded
};

struct Tag {
  bool end = false;
  std::string name;  // ASCII lower case
  std::vector<Attribute> attributes;  // source order; a repeated name keeps its first
  bool self_closing = false;
};

// Where the tokenizer goes on after a start tag: on in the data state, in
// raw text or RCDATA (text up to the element's end tag, RCDATA with its
// character references decoded), in script data, or in plain text (all the
// rest of the input is text).
enum class Next { Continue, RawText, RcData, ScriptData, PlainText };

class Sink {
 public:
  virtual ~Sink() = default;
  // A start or end tag; the answer to an end tag is not read.
  virtual Next tag(const Tag& tag) = 0;
  // A run of characters (UTF-8), character references decoded outside raw
  // text and script data.
  virtual void characters(std::string_view run) = 0;
};

// Tokenizes all of `text` as one buffer and then ends the input. Line
// breaks are made line feeds and a leading U+FEFF is dropped first, as the
// input stream of HTML does.
void tokenize(std::string_view text, Sink& sink);

// `text` with its character references decoded as text outside tags is:
// named, decimal and hexadecimal references, a malformed one as the
// tokenizer reads it.
std::string decode_references(std::string_view text);

}  // namespace orvel_mail::html_tokens
