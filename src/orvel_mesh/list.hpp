#pragma once

// The membership list of a mesh: its entries and their rules
// (`list/entries.hpp`), the list in memory with its settled views
// (`list/records.hpp`) and its signed JSON document (`list/document.hpp`).

#include "orvel_mesh/list/document.hpp"
#include "orvel_mesh/list/entries.hpp"
#include "orvel_mesh/list/records.hpp"
