#pragma once

// Records of a body fetch's reads and records of a message (body_reads.cpp):
// the operations themselves are ReaderReads members
// (reader_reads.hpp).

#include <cstdint>
#include <string>

namespace orvel_store {

// A part the HTML of a message may show inline: (part id, content id, size).
struct InlineCandidate {
  std::string part;
  std::string cid;
  std::uint64_t size = 0;
  bool operator==(const InlineCandidate&) const = default;
};

}  // namespace orvel_store
