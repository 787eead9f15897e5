// The 34 rows of the command table and their bindings, in the order of the
// table the page's command client is written against.
#include "app/command_table.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "app/argument_records.h"
#include "app/dispatcher_bodies.h"
#include "app/factory_reset_command.h"
#include "app/image_search.h"
#include "app/initial_state_command.h"
#include "app/error_commands.h"
#include "app/embedding_commands.h"
#include "app/library_commands.h"
#include "app/scan_commands.h"
#include "app/text_search.h"
#include "catalogue/asset_listing.h"
#include "platform/file_manager.h"
#include "app/model_commands.h"
#include "catalogue/error_items.h"
#include "catalogue/recent_searches.h"
#include "catalogue/recent_views.h"
#include "core/json_writer.h"
#include "core/records/error_item.h"
#include "core/records/json_text.h"
#include "core/records/recent_history.h"

namespace qv::app {

namespace {

using Args = CommandArguments;
using Context = CommandContext;

// Takes one state object only to check that it is registered, where the body
// is handed the object another way (ScanServices, DownloadStart).
template <typename T>
Status require(const std::shared_ptr<T>& object, std::string_view name, const Args& args) {
  // The pointer itself is dropped. Only a failure goes on, in the same words as for the commands
  // that use take_state directly.
  QV_TRY_STATUS(take_state(object, name, args.command()));
  return {};
}

// Encodes a body's success as the JSON text of the reply. A failure passes through unencoded, so
// error texts reach the caller exactly as the body wrote them.
template <typename Record>
Result<std::string> answer(Result<Record> value) {
  if (!value.ok()) return std::move(value).take_error();
  return to_json_text(value.value());
}

// Partial ordering prefers this overload for a Result that holds an optional, since it is the more
// specialised one. An empty optional is a success whose reply is the JSON text null, not an error.
template <typename Record>
Result<std::string> answer(Result<std::optional<Record>> value) {
  if (!value.ok()) return std::move(value).take_error();
  if (!value.value()) return std::string("null");
  return to_json_text(*value.value());
}

// The string is written through JsonWriter because the reply must be JSON: a path with backslashes
// or quotes has to be escaped. The separate name keeps strings away from the record template,
// which would hand them to to_json_text.
Result<std::string> answer_text(Result<std::string> value) {
  if (!value.ok()) return std::move(value).take_error();
  JsonWriter out;
  out.value(value.value());
  return out.take();
}

// Cannot fail, so it gives a plain string that the binder's return statement wraps into a
// successful Result.
std::string answer_count(std::uint64_t count) {
  JsonWriter out;
  out.value(count);
  return out.take();
}

// The application handle, AppState and IndexingControl, checked in that order.
Result<ScanServices> scan_services(const Args& args, const Context& context) {
  QV_TRY_STATUS(require(context.events, "app", args));
  QV_TRY_STATUS(require(context.state, "state", args));
  QV_TRY_STATUS(require(context.indexing_control, "indexingControl", args));
  // Shared pointers are copied rather than raw ones, so work that goes on in the background after
  // the answer keeps its state alive. The thread group and the decode budget are copied without a
  // check and may be empty.
  return ScanServices{std::string(args.command()), context.state, context.events, context.indexing_control,
                      context.threads, context.decode_budget, context.report};
}

// ---- app ------------------------------------------------------------------

Result<std::string> bind_app_get_initial_state(const Args& args, const Context& context) {
  QV_TRY(state::AppState * app_state, take_state(context.state, "state", args.command()));
  // The local shared_ptr keeps the data locations alive for the whole call, so the reference
  // passed to the body below stays valid.
  QV_TRY(auto status, take_database_status(context, args.command()));
  QV_TRY(SearchServices * search, take_state(context.search, "search", args.command()));
  // Every page load asks for its initial state before its first search and
  // numbers its searches from 1 again.
  search->generation->start_page_session();
  QV_TRY(StartupMaintenance * maintenance, take_state(context.maintenance, "maintenance", args.command()));
  return answer(app_get_initial_state(*app_state, *status, *maintenance, search->vector_store));
}

Result<std::string> bind_app_factory_reset(const Args& args, const Context& context) {
  // Arguments are decoded before any state object is taken, here and in the other binders that
  // have arguments. With a malformed `options` and no registered state, the page is therefore told
  // about `options`. Moving these lines changes which failure is reported.
  QV_TRY(FactoryResetOptions options, args.record("options", parse_factory_reset_options));
  QV_TRY(state::AppState * app_state, take_state(context.state, "state", args.command()));
  QV_TRY(auto status, take_database_status(context, args.command()));
  QV_TRY(indexing::IndexingControl * scans, take_state(context.indexing_control, "indexingControl", args.command()));
  QV_TRY(indexing::EmbeddingControl * embedding,
         take_state(context.embedding_control, "embeddingControl", args.command()));
  QV_TRY(model_download::ModelDownloadControl * downloads,
         take_state(context.download_control, "downloadControl", args.command()));
  // The three controls are passed as references, so they had to be taken above. The maintenance
  // object goes as a raw pointer without a check and may be null.
  return answer(app_factory_reset(options.include_models, *app_state, *status,
                                  FactoryResetControls{*scans, *embedding, *downloads, context.maintenance.get()},
                                  context.download_stop_wait));
}

// ---- library --------------------------------------------------------------

void tell_libraries_changed(const Context& context) {
  // The callback is optional, and calling an empty std::function would throw
  // std::bad_function_call.
  if (context.libraries_changed) context.libraries_changed();
}

Result<std::string> bind_library_choose_folders(const Args& args, const Context& context) {
  QV_TRY(auto paths, args.text_list("paths"));
  QV_TRY(auto options, args.record("options", parse_add_library_options));
  QV_TRY(auto state, take_state(context.state, "state", args.command()));
  QV_TRY(auto database, take_database_status(context, args.command()));
  // The vector store pointer may be null; the command then works with a store on the vector folder
  // instead of failing.
  auto chosen = choose_folders(*state, *database, paths, options, context.vector_store.get());
  // The watcher is told only after a success, so a refused change causes no needless check of the
  // roots. The test has to come before the result is moved into answer().
  if (chosen.ok()) tell_libraries_changed(context);
  return answer(std::move(chosen));
}

Result<std::string> bind_library_list_assets(const Args& args, const Context& context) {
  QV_TRY(auto limit, args.optional_count("limit"));
  QV_TRY(auto offset, args.optional_count("offset"));
  QV_TRY(auto database, take_database_status(context, args.command()));
  // The search services are optional for a listing: without them both pointers are null and the
  // command still runs, whereas the search commands fail when they are not registered.
  catalogue::ListingPositions* positions = context.search ? context.search->listings.get() : nullptr;
  ReadConnectionPools* connections = context.search ? context.search->connections.get() : nullptr;
  return answer(list_library_assets(*database, limit, offset, positions, connections));
}

Result<std::string> bind_library_remove_folder_index(const Args& args, const Context& context) {
  QV_TRY(auto library_id, args.text("libraryId"));
  QV_TRY(auto state, take_state(context.state, "state", args.command()));
  QV_TRY(auto database, take_database_status(context, args.command()));
  auto removed = remove_folder_index(*state, *database, library_id, context.vector_store.get());
  if (removed.ok()) tell_libraries_changed(context);
  return answer(std::move(removed));
}

Result<std::string> bind_library_clean_missing_assets(const Args& args, const Context& context) {
  QV_TRY(auto state, take_state(context.state, "state", args.command()));
  QV_TRY(auto database, take_database_status(context, args.command()));
  // No notice goes to the watcher here: that callback is for changes of the library list, and this
  // command is about assets.
  return answer(clean_missing_assets(*state, *database));
}

Result<std::string> bind_library_relocate_folder(const Args& args, const Context& context) {
  QV_TRY(auto library_id, args.text("libraryId"));
  QV_TRY(auto new_path, args.text("newPath"));
  QV_TRY(auto state, take_state(context.state, "state", args.command()));
  QV_TRY(auto database, take_database_status(context, args.command()));
  auto relocated = relocate_folder(*state, *database, library_id, new_path);
  // A relocated library has a new root, so the watcher must hear of it just as it does of an added
  // one.
  if (relocated.ok()) tell_libraries_changed(context);
  return answer(std::move(relocated));
}

Result<std::string> bind_library_rescan_folder(const Args& args, const Context& context) {
  QV_TRY(auto library_id, args.text("libraryId"));
  // The scan objects are checked before the data locations. With nothing registered at all, the
  // failure therefore names `app`, not `databaseStatus`.
  QV_TRY(auto services, scan_services(args, context));
  QV_TRY(auto database, take_database_status(context, args.command()));
  return answer(rescan_folder(services, *database, library_id));
}

// ---- history --------------------------------------------------------------

Result<std::string> bind_history_list_recent_searches(const Args& args, const Context& context) {
  // An absent or null limit is passed on as none; no default is filled in at this level.
  QV_TRY(auto limit, args.optional_count("limit"));
  QV_TRY(auto database, take_database_status(context, args.command()));
  return answer(list_recent_searches(*database, limit));
}

Result<std::string> bind_history_record_recent_search(const Args& args, const Context& context) {
  // The order of these four lines decides which bad argument is reported first. The query text and
  // the reference image path may both be absent, while the search type and the result count must
  // be present.
  QV_TRY(auto query_text, args.optional_text("queryText"));
  QV_TRY(auto search_type, args.text("searchType"));
  QV_TRY(auto reference_image_path, args.optional_text("referenceImagePath"));
  QV_TRY(auto result_count, args.unsigned_integer("resultCount"));
  QV_TRY(auto database, take_database_status(context, args.command()));
  // Filled by position, so the values must follow the field order of RecentSearchInput. A swap of
  // two texts could compile unnoticed.
  catalogue::RecentSearchInput search{std::move(query_text), std::move(search_type), std::move(reference_image_path),
                                      result_count};
  return answer(catalogue::record_recent_search(database->sqlite_path, search));
}

Result<std::string> bind_history_list_recent_asset_views(const Args& args, const Context& context) {
  QV_TRY(auto limit, args.optional_count("limit"));
  QV_TRY(auto database, take_database_status(context, args.command()));
  return answer(list_recent_asset_views(*database, limit));
}

Result<std::string> bind_history_record_asset_view(const Args& args, const Context& context) {
  QV_TRY(auto asset_id, args.text("assetId"));
  QV_TRY(auto source, args.text("source"));
  QV_TRY(auto database, take_database_status(context, args.command()));
  return answer(catalogue::record_asset_view(database->sqlite_path, asset_id, source));
}

// ---- errors ---------------------------------------------------------------

Result<std::string> bind_errors_list(const Args& args, const Context& context) {
  QV_TRY(auto limit, args.optional_count("limit"));
  QV_TRY(auto database, take_database_status(context, args.command()));
  return answer(list_errors(*database, limit));
}

Result<std::string> bind_errors_resolve(const Args& args, const Context& context) {
  // The list is required: an absent or null `ids` fails here, before any state object is taken or
  // the catalogue is reached.
  QV_TRY(auto ids, args.text_list("ids"));
  QV_TRY(auto database, take_database_status(context, args.command()));
  return answer(catalogue::resolve_error_items(database->sqlite_path, ids));
}

Result<std::string> bind_errors_retry(const Args& args, const Context& context) {
  QV_TRY(auto ids, args.text_list("ids"));
  // This command checks in its own order: app, state, databaseStatus, embeddingControl. That is
  // neither the order nor the set of scan_services, so the services are put together below
  // instead.
  QV_TRY_STATUS(require(context.events, "app", args));
  QV_TRY_STATUS(require(context.state, "state", args));
  QV_TRY(auto database, take_database_status(context, args.command()));
  QV_TRY_STATUS(require(context.embedding_control, "embeddingControl", args));
  ScanServices services{std::string(args.command()), context.state, context.events, context.indexing_control,
                        context.threads, context.decode_budget, context.report};
  // The starter is passed on even when it is empty, which means that no embedding run is started;
  // it is not a reason to refuse the retry.
  return answer(retry_errors(services, *database, ids, context.start_embedding_run));
}

Result<std::string> bind_errors_remove_assets(const Args& args, const Context& context) {
  QV_TRY(auto ids, args.text_list("ids"));
  QV_TRY(auto state, take_state(context.state, "state", args.command()));
  QV_TRY(auto database, take_database_status(context, args.command()));
  return answer(remove_error_assets(*state, *database, ids));
}

// ---- indexing -------------------------------------------------------------

Result<std::string> bind_indexing_start(const Args& args, const Context& context) {
  // None and an empty list are different requests: without `libraryIds` the body receives an empty
  // optional, with [] it receives a list of no ids, and it can tell the two apart.
  QV_TRY(auto library_ids, args.optional_text_list("libraryIds"));
  QV_TRY(auto services, scan_services(args, context));
  QV_TRY(auto database, take_database_status(context, args.command()));
  return answer(start_indexing(services, *database, library_ids));
}

Result<std::string> bind_scan_control(const Args& args, const Context& context) {
  QV_TRY(auto services, scan_services(args, context));
  // The catalogue's scan jobs follow when the data locations are known.
  auto database = take_database_status(context, args.command());
  // The pointer borrows from `database`, which lives until the end of the function. It is null
  // when the data locations are not registered, and the pause or resume then goes ahead without
  // them instead of failing.
  const DatabaseStatus* locations = database.ok() ? database.value().get() : nullptr;
  // Two rows share this binder and the command name selects the action. Any name other than
  // indexing_pause resumes, so a further row bound here would resume too.
  return answer(args.command() == "indexing_pause" ? pause_scan(services, locations)
                                                   : resume_scan(services, locations));
}

// Nothing is taken from the context, so this command can answer before any state object is
// registered. The reply is a bare JSON number: a count of 3 is the text 3.
Result<std::string> bind_indexing_rebuild_selected(const Args& args, const Context&) {
  QV_TRY(auto asset_ids, args.text_list("assetIds"));
  return answer_count(count_rebuild_selection(asset_ids));
}

Result<std::string> bind_indexing_embed_missing(const Args& args, const Context& context) {
  // These objects are only checked, not handed over, since the starter is called without
  // arguments. The checks make the command name the first missing object, in the order app,
  // databaseStatus, state, embeddingControl.
  QV_TRY_STATUS(require(context.events, "app", args));
  QV_TRY_STATUS(take_database_status(context, args.command()));
  QV_TRY_STATUS(require(context.state, "state", args));
  QV_TRY_STATUS(require(context.embedding_control, "embeddingControl", args));
  // The run's starter comes with the application's assembly.
  if (!context.start_embedding_run) {
    // Built in the same form as the failure of take_state, so the page sees one kind of text for
    // everything that is not registered.
    return fail("state `startEmbeddingRun` is not registered for command `" + std::string(args.command()) + "`");
  }
  return answer(context.start_embedding_run());
}

// Pause, resume and cancel of the embedding run.
Result<std::string> bind_embedding_control(const Args& args, const Context& context) {
  QV_TRY(auto events, take_state(context.events, "app", args.command()));
  QV_TRY(auto state, take_state(context.state, "state", args.command()));
  QV_TRY(auto control, take_state(context.embedding_control, "embeddingControl", args.command()));
  // Three rows share this binder. Cancel is what remains when neither name matches, so a new row
  // bound here would cancel the run unless it gets a case of its own.
  const EmbeddingSteer steer = args.command() == "indexing_embed_pause"    ? EmbeddingSteer::kPause
                               : args.command() == "indexing_embed_resume" ? EmbeddingSteer::kResume
                                                                           : EmbeddingSteer::kCancel;
  return answer(steer_embedding_run(*state, *control, *events, steer));
}

// ---- models and settings --------------------------------------------------

Result<std::string> bind_models_probe_runtime(const Args& args, const Context& context) {
  QV_TRY(auto state, take_state(context.state, "state", args.command()));
  QV_TRY(auto database, take_database_status(context, args.command()));
  // Dereferenced without a test because a context starts with a checks object of its own. Code
  // that fills in a context must not reset this member to empty.
  return answer(probe_runtime(*state, *database, *context.model_checks));
}

Result<std::string> bind_models_get_download_status(const Args& args, const Context& context) {
  QV_TRY(auto state, take_state(context.state, "state", args.command()));
  QV_TRY(auto database, take_database_status(context, args.command()));
  QV_TRY(auto control, take_state(context.download_control, "downloadControl", args.command()));
  return answer(get_download_status(*state, *database, *control, *context.model_checks));
}

Result<std::string> bind_models_start_download(const Args& args, const Context& context) {
  QV_TRY_STATUS(require(context.events, "app", args));
  QV_TRY_STATUS(require(context.state, "state", args));
  QV_TRY(auto database, take_database_status(context, args.command()));
  QV_TRY_STATUS(require(context.download_control, "downloadControl", args));
  // The download outlives the command, so it is given shared ownership of what it uses. State,
  // events and control were checked above; the starter and the thread group are copied as they
  // are, possibly empty.
  DownloadStart start;
  start.state = context.state;
  start.events = context.events;
  start.control = context.download_control;
  start.start_embedding_run = context.start_embedding_run;
  start.threads = context.threads;
  start.report = context.report;
  start.model_checks = context.model_checks;
  // command() returns a reference into `args`; the copy frees the start record from the lifetime
  // of the arguments.
  start.command = std::string(args.command());
  return answer(start_download(*database, start));
}

Result<std::string> bind_settings_update_model_runtime(const Args& args, const Context& context) {
  // Both fields of this record are optional, so {} decodes successfully and reaches the body with
  // two empty values.
  QV_TRY(auto update, args.record("update", parse_model_runtime_settings_update));
  QV_TRY(auto state, take_state(context.state, "state", args.command()));
  QV_TRY(auto database, take_database_status(context, args.command()));
  return answer(update_model_runtime(*state, *database, update));
}

Result<std::string> bind_settings_update_model_routes(const Args& args, const Context& context) {
  // The record template serves lists as well, because it only needs a decoder that returns a
  // Result. The list decodes as a whole: one bad element fails the argument before any route is
  // updated.
  QV_TRY(auto updates, args.record("updates", parse_model_route_updates));
  QV_TRY(auto state, take_state(context.state, "state", args.command()));
  return answer(update_model_routes(*state, updates));
}

// ---- paths ----------------------------------------------------------------

Result<std::string> bind_app_reveal_path(const Args& args, const Context&) {
  QV_TRY(auto path, args.text("path"));
  // The reply is given only when the file manager call succeeded. The path is moved into it last,
  // after its final use here.
  QV_TRY_STATUS(platform::reveal_in_file_manager(path));
  return answer_text(std::move(path));
}

Result<std::string> bind_asset_reveal_in_folder(const Args& args, const Context& context) {
  QV_TRY(auto asset_id, args.text("assetId"));
  QV_TRY(auto database, take_database_status(context, args.command()));
  // A failed lookup ends the command here, so the file manager is asked only about a path that the
  // catalogue returned.
  QV_TRY(auto path, catalogue::get_asset_path(database->sqlite_path, asset_id));
  QV_TRY_STATUS(platform::reveal_in_file_manager(path));
  return answer_text(std::move(path));
}

Result<std::string> bind_asset_copy_path(const Args& args, const Context& context) {
  QV_TRY(auto asset_id, args.text("assetId"));
  QV_TRY(auto database, take_database_status(context, args.command()));
  // The Result goes in unopened: answer_text passes a failure on and encodes only a path.
  return answer_text(copy_asset_path(*database, asset_id));
}

// ---- search (asynchronous) ------------------------------------------------

SearchModelOptions search_model_options(const std::optional<SearchOptions>& options) {
  // Missing options give two empty fields, the same as an options object that names neither. The
  // request id and the semantic mode are not model choices; the text search binder puts them into
  // its request.
  if (!options) return {};
  return {options->scenario, options->profile_id_override};
}

Result<std::string> bind_search_text(const Args& args, const Context& context) {
  QV_TRY(auto query, args.text("query"));
  // `filters` must be present, though its lists may be empty, while `options` below may be absent
  // or null. Both decode completely before any state is taken.
  QV_TRY(auto filters, args.record("filters", parse_search_filters));
  QV_TRY(auto limit, args.optional_count("limit"));
  QV_TRY(auto offset, args.optional_count("offset"));
  QV_TRY(auto options, args.optional_record("options", parse_search_options));
  QV_TRY(auto database, take_database_status(context, args.command()));
  QV_TRY(state::AppState * state, take_state(context.state, "state", args.command()));
  QV_TRY(SearchServices * search, take_state(context.search, "search", args.command()));
  // Filled by position; limit and offset have the same type, so swapping them would compile
  // unnoticed. The query and the filter lists are moved, but `options` is only read, because
  // search_model_options needs it again below.
  TextSearchRequest request{std::move(query), std::move(filters.kinds), std::move(filters.tags), limit, offset,
                            options ? options->request_id : std::nullopt,
                            options ? options->semantic_mode : std::nullopt};
  return answer(search_text(*state, *database, *search, search_model_options(options), request));
}

Result<std::string> bind_search_image(const Args& args, const Context& context) {
  QV_TRY(auto image_path, args.text("imagePath"));
  QV_TRY(auto filters, args.record("filters", parse_search_filters));
  // This command asks for no offset. Since keys that are not asked for are ignored, an `offset`
  // sent by the page causes no failure and has no effect.
  QV_TRY(auto limit, args.optional_count("limit"));
  QV_TRY(auto options, args.optional_record("options", parse_search_options));
  QV_TRY(auto database, take_database_status(context, args.command()));
  QV_TRY(state::AppState * state, take_state(context.state, "state", args.command()));
  QV_TRY(SearchServices * search, take_state(context.search, "search", args.command()));
  // The path and both filter lists are moved out here, so neither `image_path` nor `filters` may
  // be used after this line.
  ImageSearchRequest request{std::move(image_path), std::move(filters.kinds), std::move(filters.tags), limit};
  return answer(search_image(*state, *database, *search, search_model_options(options), request));
}

}  // namespace

// Builds a new table on each call, so replacing a binding in one table leaves the others as they
// were.
CommandTable CommandTable::standard() {
  constexpr CommandMode kSync = CommandMode::kSync;
  // Only the two searches carry this mode; they are the long work that blocking_pool.h is meant
  // for.
  constexpr CommandMode kAsync = CommandMode::kAsync;
  CommandTable table;
  // Names must be unique, since lookup stops at the first match; the order of the rows does not
  // affect it otherwise. The names in the rows with shared binders must also match the strings
  // those binders compare. Renaming indexing_pause here alone would make it resume.
  table.rows_ = {
      {"app_get_initial_state", kSync, bind_app_get_initial_state},
      {"app_factory_reset", kSync, bind_app_factory_reset},
      {"library_choose_folders", kSync, bind_library_choose_folders},
      {"library_list_assets", kSync, bind_library_list_assets},
      {"library_remove_folder_index", kSync, bind_library_remove_folder_index},
      {"library_clean_missing_assets", kSync, bind_library_clean_missing_assets},
      {"library_relocate_folder", kSync, bind_library_relocate_folder},
      {"library_rescan_folder", kSync, bind_library_rescan_folder},
      {"history_list_recent_searches", kSync, bind_history_list_recent_searches},
      {"history_record_recent_search", kSync, bind_history_record_recent_search},
      {"history_list_recent_asset_views", kSync, bind_history_list_recent_asset_views},
      {"history_record_asset_view", kSync, bind_history_record_asset_view},
      {"errors_list", kSync, bind_errors_list},
      {"errors_resolve", kSync, bind_errors_resolve},
      {"errors_retry", kSync, bind_errors_retry},
      {"errors_remove_assets", kSync, bind_errors_remove_assets},
      {"indexing_start", kSync, bind_indexing_start},
      {"indexing_pause", kSync, bind_scan_control},
      {"indexing_resume", kSync, bind_scan_control},
      {"indexing_rebuild_selected", kSync, bind_indexing_rebuild_selected},
      {"indexing_embed_missing", kSync, bind_indexing_embed_missing},
      {"indexing_embed_pause", kSync, bind_embedding_control},
      {"indexing_embed_resume", kSync, bind_embedding_control},
      {"indexing_embed_cancel", kSync, bind_embedding_control},
      {"models_probe_runtime", kSync, bind_models_probe_runtime},
      {"models_get_download_status", kSync, bind_models_get_download_status},
      {"models_start_download", kSync, bind_models_start_download},
      {"settings_update_model_runtime", kSync, bind_settings_update_model_runtime},
      {"settings_update_model_routes", kSync, bind_settings_update_model_routes},
      {"app_reveal_path", kSync, bind_app_reveal_path},
      {"asset_reveal_in_folder", kSync, bind_asset_reveal_in_folder},
      {"asset_copy_path", kSync, bind_asset_copy_path},
      {"search_text", kAsync, bind_search_text},
      {"search_image", kAsync, bind_search_image},
  };
  return table;
}

// Scans the rows in order and compares the whole name, case included. The pointer refers into this
// table, so it must not outlive it, and it is nullptr for an unknown name, which the caller has to
// test.
const CommandRow* CommandTable::find(std::string_view name) const {
  for (const CommandRow& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Exchanges only the function: the row keeps its name and its mode, so a replaced search_text is
// still asynchronous. An unknown name changes nothing and gives false; no row is ever added.
bool CommandTable::replace_binding(std::string_view name, CommandBinding binding) {
  for (CommandRow& row : rows_) {
    if (row.name != name) continue;
    // No lock guards the rows, so a replacement must not overlap with another thread's use of the
    // same table.
    row.binding = std::move(binding);
    return true;
  }
  return false;
}

}  // namespace qv::app
