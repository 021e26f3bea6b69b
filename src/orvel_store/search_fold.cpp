#include "orvel_store/search_fold.hpp"

#include "orvel_core/know_text.hpp"

namespace orvel_store {

char32_t search::ranges_fold(char32_t c) noexcept { return orvel_core::know_text::fold(c); }

}  // namespace orvel_store
