// Stand-in until the reader judges senders: no note.

#include "orvel_engine/read/reader.hpp"

namespace orvel_engine::read {

orvel_core::Result<std::optional<orvel_api::reader::Impostor>, orvel_api::fault::Fault> newest_impostor(
    orvel_store::Store&, std::string_view, std::string_view, const std::vector<std::string>&) {
  return std::optional<orvel_api::reader::Impostor>{};
}

}  // namespace orvel_engine::read
