// Part 2 of the answer's alternatives; see answer_parts.hpp.

#include "orvel_api/answer/answer_parts.hpp"

ORVEL_ANSWER_PART_DEFINE(2)
