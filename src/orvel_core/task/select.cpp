#include "orvel_core/task/select.hpp"

#include <random>

namespace orvel_core::task {

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace orvel_core::task
