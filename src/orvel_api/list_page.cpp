#include "orvel_api/list_page.hpp"

#include <variant>

namespace orvel_api::list {

std::string Row::key() const {
  struct Named {
    std::string operator()(const Heading& h) const { return h.key; }
    std::string operator()(const Thread& t) const { return t.value.key.row_key(); }
    std::string operator()(const Member& m) const { return m.row.key.row_key(); }
    std::string operator()(const Row::Stack& s) const { return "stack:" + std::string(s.value.id.view()); }
    std::string operator()(const More& m) const { return "more:" + std::string(m.section.view()); }
  };
  return std::visit(Named{}, v);
}

}  // namespace orvel_api::list
