// The search role over a store.

#include "orvel_store/search/searcher.hpp"

#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

Result<const SchemaFacts*> search::Searcher::facts() { return projection::current_facts(conn_, facts_); }

search::Searcher Store::searcher() { return search::Searcher(*this, conn_, facts_); }

}  // namespace orvel_store
