#include "orvel_api/answer/answer.hpp"

namespace orvel_api::answer {

Answer::Answer(const Answer&) = default;
Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(const Answer&) = default;
Answer& Answer::operator=(Answer&&) noexcept = default;
Answer::~Answer() = default;
bool Answer::operator==(const Answer& o) const { return v == o.v; }

}  // namespace orvel_api::answer
