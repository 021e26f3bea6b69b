#include "orvel_api/list_page.hpp"

namespace orvel_api::list {

std::string Row::key() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Row::Heading>) return r.key;
        else if constexpr (std::is_same_v<R, Row::Thread>) return r.value.key.row_key();
        else if constexpr (std::is_same_v<R, Row::Member>) return r.row.key.row_key();
        else if constexpr (std::is_same_v<R, Row::Stack>) return "stack:" + r.value.id.str();
        else return "more:" + r.section.str();
      },
      v);
}

}  // namespace orvel_api::list
