#include "orvel_core/list.hpp"
