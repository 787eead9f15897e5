/*
 * Runs a search in two steps: search_context settles the model and copies the data locations, then
 * the text or image body works from that context. The two commands differ only in their request
 * type and the body they call. A failed model choice ends the command before any search work
 * begins.
 */
#include "app/search_commands.h"

#include "state/registered_database_status.h"

namespace qv::app {

namespace {

// The model choice comes first, so its failure returns before the database record is copied.
Result<SearchContext> search_context(state::AppState& state, const DatabaseStatus& database,
                                     const SearchModelOptions& model) {
  QV_TRY(SearchModelChoice choice, resolve_search_model(state, model.scenario, model.profile_id_override));
  return SearchContext{state::clone_database_status(database), std::move(choice)};
}

}  // namespace

Result<std::vector<AssetResult>> search_text(state::AppState& state, const DatabaseStatus& database,
                                             SearchServices& services, const SearchModelOptions& model,
                                             const TextSearchRequest& request) {
  QV_TRY(SearchContext context, search_context(state, database, model));
  return run_text_search(services, context, request);
}

Result<std::vector<AssetResult>> search_image(state::AppState& state, const DatabaseStatus& database,
                                              SearchServices& services, const SearchModelOptions& model,
                                              const ImageSearchRequest& request) {
  QV_TRY(SearchContext context, search_context(state, database, model));
  return run_image_search(services, context, request);
}

}  // namespace qv::app
