// The dispatcher's decoding rules and answers, command by command: a table of
// calls and their exact answers, then the bodies it owns on real catalogue
// rows, then the bytes-payload and fault paths.
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/dispatcher_test_support.h"
#include "catalogue/recent_searches.h"
#include "catalogue/recent_views.h"
#include "core/json_reader.h"

namespace qv::app {
namespace {

using testing::DispatcherFixture;

// Sends commands through the dispatcher and compares the answers as text, with ok: or err: in
// front. One table lists calls with their exact answers; it pins the order of the steps, which is
// name, then arguments in table order, then state objects. Further tests put real rows into the
// catalogue and check what the list and path commands return. The last ones call
// dispatch_command() directly, build dispatchers with incomplete contexts, and swap in bodies that
// throw.
struct Call {
  std::string name;
  std::string arguments;
  std::string answer;
};

// Valid filters for the search rows, so that the argument under test is the one that fails. It
// must stay above the table: both are built at start-up in the order they are written, and the
// rows join this string into their arguments.
const std::string kFilters = R"("filters":{"kinds":[],"tags":[]})";

// Every call here answers before a body with effects could run: unknown
// names, argument failures, and the state objects this fixture leaves
// unregistered (they are taken after the arguments).
const Call kCalls[] = {
    // Names match byte for byte.
    {"Errors_list", "{}", "err:Command Errors_list not found"},
    {"errors_list ", "{}", "err:Command errors_list  not found"},
    {"", "{}", "err:Command  not found"},
    {"search", "{}", "err:Command search not found"},

    // Optional counts: absent, null, non-objects and unlisted keys are "none".
    {"errors_list", "{}", "ok:[]"},
    {"errors_list", R"({"limit":null})", "ok:[]"},
    {"errors_list", R"({"limit":5,"offset":"ten"})", "ok:[]"},
    {"errors_list", "[]", "ok:[]"},
    {"errors_list", "5", "ok:[]"},
    {"errors_list", R"({"limit":18446744073709551615})", "ok:[]"},
    {"errors_list", R"({"limit":-1})",
     "err:invalid args `limit` for command `errors_list`: invalid value: integer `-1`, expected u64"},
    {"errors_list", R"({"limit":-9223372036854775808})",
     "err:invalid args `limit` for command `errors_list`: invalid value: integer `-9223372036854775808`, expected u64"},
    {"errors_list", R"({"limit":2.5})",
     "err:invalid args `limit` for command `errors_list`: invalid type: floating point `2.5`, expected u64"},
    {"errors_list", R"({"limit":1e2})",
     "err:invalid args `limit` for command `errors_list`: invalid type: floating point `100.0`, expected u64"},
    {"errors_list", R"({"limit":18446744073709551616})",
     "err:invalid args `limit` for command `errors_list`: invalid type: floating point `18446744073709552000.0`, "
     "expected u64"},
    {"errors_list", R"({"limit":true})",
     "err:invalid args `limit` for command `errors_list`: invalid type: boolean `true`, expected u64"},
    {"errors_list", R"({"limit":[]})",
     "err:invalid args `limit` for command `errors_list`: invalid type: sequence, expected u64"},
    {"errors_list", R"({"limit":{}})", "err:invalid args `limit` for command `errors_list`: invalid type: map, expected u64"},
    {"library_list_assets", R"({"limit":"10"})",
     "err:invalid args `limit` for command `library_list_assets`: invalid type: string \"10\", expected u64"},
    {"library_list_assets", R"({"limit":1,"offset":-5})",
     "err:invalid args `offset` for command `library_list_assets`: invalid value: integer `-5`, expected u64"},
    {"library_list_assets", "{}", "ok:[]"},
    {"history_list_recent_searches", R"({"limit":0})", "ok:[]"},
    {"history_list_recent_asset_views", "{}", "ok:[]"},
    {"history_list_recent_asset_views", R"({"limit":-2})",
     "err:invalid args `limit` for command `history_list_recent_asset_views`: invalid value: integer `-2`, "
     "expected u64"},

    // Texts and unsigned integers, decoded in table order.
    {"history_record_recent_search", "{}",
     "err:invalid args `searchType` for command `history_record_recent_search`: command "
     "history_record_recent_search missing required key searchType"},
    {"history_record_recent_search", R"({"queryText":5,"searchType":1})",
     "err:invalid args `queryText` for command `history_record_recent_search`: invalid type: integer `5`, "
     "expected a string"},
    {"history_record_recent_search", R"({"searchType":null,"resultCount":1})",
     "err:invalid args `searchType` for command `history_record_recent_search`: invalid type: unit value, "
     "expected a string"},
    {"history_record_recent_search", R"({"searchType":"text","resultCount":2.5})",
     "err:invalid args `resultCount` for command `history_record_recent_search`: invalid type: floating point "
     "`2.5`, expected u64"},
    {"history_record_recent_search", R"({"searchType":"text","resultCount":null})",
     "err:invalid args `resultCount` for command `history_record_recent_search`: invalid type: unit value, "
     "expected u64"},
    {"history_record_recent_search", R"({"searchType":"text"})",
     "err:invalid args `resultCount` for command `history_record_recent_search`: command "
     "history_record_recent_search missing required key resultCount"},
    {"history_record_recent_search", R"({"searchType":"text","referenceImagePath":null,"resultCount":-3})",
     "err:invalid args `resultCount` for command `history_record_recent_search`: invalid value: integer `-3`, "
     "expected u64"},
    {"history_record_asset_view", R"({"assetId":"a","source":{"x":1}})",
     "err:invalid args `source` for command `history_record_asset_view`: invalid type: map, expected a string"},
    {"asset_copy_path", R"({"assetId":["a"]})",
     "err:invalid args `assetId` for command `asset_copy_path`: invalid type: sequence, expected a string"},
    {"asset_copy_path", R"({"assetId":"no-such-asset"})", "err:asset path not found"},
    {"app_reveal_path", R"({"path":"\u0001\"x"})", "err:file does not exist"},
    {"app_reveal_path", R"({"path":false})",
     "err:invalid args `path` for command `app_reveal_path`: invalid type: boolean `false`, expected a string"},
    {"library_relocate_folder", R"({"libraryId":"l","newPath":7})",
     "err:invalid args `newPath` for command `library_relocate_folder`: invalid type: integer `7`, "
     "expected a string"},

    // Lists of texts.
    {"errors_retry", "{}",
     "err:invalid args `ids` for command `errors_retry`: command errors_retry missing required key ids"},
    {"errors_retry", R"({"ids":"a"})",
     "err:invalid args `ids` for command `errors_retry`: invalid type: string \"a\", expected a sequence"},
    {"errors_retry", R"({"ids":["a",1]})",
     "err:invalid args `ids` for command `errors_retry`: invalid type: integer `1`, expected a string"},
    {"errors_resolve", R"({"ids":null})",
     "err:invalid args `ids` for command `errors_resolve`: invalid type: unit value, expected a sequence"},
    {"indexing_start", R"({"libraryIds":[null]})",
     "err:invalid args `libraryIds` for command `indexing_start`: invalid type: unit value, expected a string"},
    {"indexing_rebuild_selected", R"({"assetIds":["a","a","b"]})", "ok:3"},
    {"indexing_rebuild_selected", R"({"assetIds":[]})", "ok:0"},
    {"indexing_rebuild_selected", "{}",
     "err:invalid args `assetIds` for command `indexing_rebuild_selected`: command indexing_rebuild_selected "
     "missing required key assetIds"},

    // State objects are taken after the arguments, in table order.
    {"errors_retry", R"({"ids":[]})", "err:state `app` is not registered for command `errors_retry`"},
    {"indexing_start", R"({"libraryIds":null})", "err:state `app` is not registered for command `indexing_start`"},
    {"app_get_initial_state", "{}", "err:state `state` is not registered for command `app_get_initial_state`"},
    {"indexing_pause", R"({"anything":1})", "err:state `app` is not registered for command `indexing_pause`"},

    // Records.
    {"app_factory_reset", R"({"options":{}})",
     "err:invalid args `options` for command `app_factory_reset`: missing field `includeModels`"},
    {"app_factory_reset", R"({"options":[]})",
     "err:invalid args `options` for command `app_factory_reset`: invalid length 0, expected struct "
     "FactoryResetOptions with 1 element"},
    {"app_factory_reset", R"({"options":[true,false]})",
     "err:invalid args `options` for command `app_factory_reset`: invalid length 2, expected fewer elements in array"},
    {"app_factory_reset", R"({"options":true})",
     "err:invalid args `options` for command `app_factory_reset`: invalid type: boolean `true`, expected struct "
     "FactoryResetOptions"},
    {"app_factory_reset", R"({"options":null})",
     "err:invalid args `options` for command `app_factory_reset`: invalid type: unit value, expected struct "
     "FactoryResetOptions"},
    {"app_factory_reset", "{}",
     "err:invalid args `options` for command `app_factory_reset`: command app_factory_reset missing required key "
     "options"},
    {"app_factory_reset", R"({"options":[true]})", "err:state `state` is not registered for command `app_factory_reset`"},
    // Of a key written twice the last counts, in arguments and in records.
    {"app_factory_reset", R"({"options":{"includeModels":1,"includeModels":true,"foo":{"x":[1]}}})",
     "err:state `state` is not registered for command `app_factory_reset`"},
    {"app_factory_reset", R"({"options":{"includeModels":true},"options":5})",
     "err:invalid args `options` for command `app_factory_reset`: invalid type: integer `5`, expected struct "
     "FactoryResetOptions"},
    {"library_choose_folders", R"({"paths":[]})",
     "err:invalid args `options` for command `library_choose_folders`: command library_choose_folders missing "
     "required key options"},
    {"library_choose_folders", R"({"paths":"/a","options":5})",
     "err:invalid args `paths` for command `library_choose_folders`: invalid type: string \"/a\", expected a sequence"},
    {"library_choose_folders",
     R"({"paths":[],"options":{"skipDuplicates":true,"lowPowerMode":1,"ignoreTinyImages":"x"}})",
     "err:invalid args `options` for command `library_choose_folders`: invalid type: string \"x\", expected a "
     "boolean"},
    {"library_choose_folders", R"({"paths":[],"options":{"ignoreTinyImages":true}})",
     "err:invalid args `options` for command `library_choose_folders`: missing field `skipDuplicates`"},
    {"library_choose_folders", R"({"paths":["/a"],"options":[null,true,false,true]})",
     "err:state `state` is not registered for command `library_choose_folders`"},
    {"settings_update_model_routes", R"({"updates":{}})",
     "err:invalid args `updates` for command `settings_update_model_routes`: invalid type: map, expected a sequence"},
    {"settings_update_model_routes", R"({"updates":[{"scenario":"s","primaryProfileId":"p","fallbackProfileId":null}]})",
     "err:invalid args `updates` for command `settings_update_model_routes`: missing field `enabled`"},
    {"settings_update_model_routes",
     R"({"updates":[["s","p",null,true],{"scenario":"s","primaryProfileId":"p","enabled":false}]})",
     "err:state `state` is not registered for command `settings_update_model_routes`"},
    {"settings_update_model_runtime", R"({"update":{}})",
     "err:state `state` is not registered for command `settings_update_model_runtime`"},
    {"settings_update_model_runtime", R"({"update":[null]})",
     "err:invalid args `update` for command `settings_update_model_runtime`: invalid length 1, expected struct "
     "ModelRuntimeSettingsUpdate with 2 elements"},

    // The asynchronous commands decode with the same rules and texts.
    {"search_text", R"({"query":"chair"})",
     "err:invalid args `filters` for command `search_text`: command search_text missing required key filters"},
    {"search_text", "{" + kFilters + "}",
     "err:invalid args `query` for command `search_text`: command search_text missing required key query"},
    {"search_text", R"({"query":"x","filters":{"kinds":[]}})",
     "err:invalid args `filters` for command `search_text`: missing field `tags`"},
    {"search_text", R"({"query":"x","filters":[["a"]]})",
     "err:invalid args `filters` for command `search_text`: invalid length 1, expected struct SearchFilters with 2 "
     "elements"},
    {"search_text", R"({"query":"x",)" + kFilters + R"(,"options":{}})",
     "err:invalid args `options` for command `search_text`: missing field `allowCloudRerank`"},
    {"search_text", R"({"query":"x",)" + kFilters + R"(,"options":{"AllowCloudRerank":false}})",
     "err:invalid args `options` for command `search_text`: missing field `allowCloudRerank`"},
    {"search_text", R"({"query":"x",)" + kFilters + R"(,"options":{"allowCloudRerank":false,"requestId":-3}})",
     "err:invalid args `options` for command `search_text`: invalid value: integer `-3`, expected u64"},
    {"search_text", R"({"query":"x",)" + kFilters + R"(,"limit":-1,"options":5})",
     "err:invalid args `limit` for command `search_text`: invalid value: integer `-1`, expected u64"},
    {"search_text", R"({"query":"x",)" + kFilters + R"(,"options":null})",
     "err:state `state` is not registered for command `search_text`"},
    {"search_text", R"({"query":"x",)" + kFilters + R"(,"options":{"allowCloudRerank":false,"requestId":null}})",
     "err:state `state` is not registered for command `search_text`"},
    {"search_text", R"({"query":"x",)" + kFilters + R"(,"options":[null,null,false,7,null]})",
     "err:state `state` is not registered for command `search_text`"},
    {"search_image", R"({"imagePath":"/x.jpg",)" + kFilters + R"(,"limit":1.5})",
     "err:invalid args `limit` for command `search_image`: invalid type: floating point `1.5`, expected u64"},
    {"search_image", R"({"imagePath":"/x.jpg","filters":null})",
     "err:invalid args `filters` for command `search_image`: invalid type: unit value, expected struct SearchFilters"},

    // Arguments text that is not JSON at all (only the command host can send it).
    {"errors_list", "{", "err:invalid arguments for command `errors_list`: EOF while parsing an object at line 1 column 1"},
    {"Errors_list", "{", "err:Command Errors_list not found"},
};

// The rows share one fixture and one catalogue, so a new row must not leave data behind that
// changes a later answer. The last two rows show the order of the steps: with the same broken
// text, a known name reports the parse error and an unknown name is reported as not found, because
// the name is looked up first.
TEST_F(DispatcherFixture, EveryCallAnswersItsExactText) {
  for (const Call& c : kCalls) {
    // Expected, not asserted, so one wrong answer does not hide the rows after it; the name and
    // arguments are printed because the rows share this line.
    EXPECT_EQ(call(c.name, c.arguments), c.answer) << c.name << " " << c.arguments;
  }
}

TEST_F(DispatcherFixture, TheTableHoldsThirtyFourDistinctNamesAndOnlyTheSearchesRunAsTasks) {
  // A fresh table rather than the fixture's own, whose bindings other tests replace.
  const CommandTable table = CommandTable::standard();
  const auto& rows = table.rows();
  ASSERT_EQ(rows.size(), 34u);
  std::set<std::string> names;
  std::set<std::string> asynchronous;
  for (const CommandRow& row : rows) {
    names.insert(row.name);
    if (row.mode == CommandMode::kAsync) asynchronous.insert(row.name);
  }
  // The set drops repeats, so 34 names from 34 rows means that no name is listed twice; one
  // duplicate would give 33.
  EXPECT_EQ(names.size(), 34u);
  EXPECT_EQ(asynchronous, (std::set<std::string>{"search_text", "search_image"}));
}

// Seven open error items with distinct times: the list is newest first, the
// offset key is ignored and the catalogue bounds the limit.
TEST_F(DispatcherFixture, ErrorsListAnswersTheNewestItemsAndIgnoresOffset) {
  auto conn = catalogue_.connect();
  // The number goes into both the id and the day, so error-7 is the newest. The date is built with
  // a fixed 0 before the digit, which holds up to 9 items.
  for (int i = 1; i <= 7; ++i) {
    testing::exec_ok(conn, "INSERT INTO error_items (id, stage, error_kind, message, status, attempts, created_at,"
                           " updated_at) VALUES ('error-" + std::to_string(i) + "', 'scan', 'k', 'm', 'open', 0,"
                           " '2024-01-0" + std::to_string(i) + " 00:00:00', '2024-01-0" + std::to_string(i) +
                           " 00:00:00')");
  }
  auto ids_of = [](const std::string& answer) {
    std::vector<std::string> ids;
    // EXPECT is needed here: an ASSERT returns without a value, which does not compile in a lambda
    // that returns a list.
    EXPECT_EQ(answer.rfind("ok:", 0), 0u) << answer;
    auto parsed = parse_json(answer.substr(3));
    // An answer that is not a JSON array gives an empty list, so the comparison at the call fails
    // instead of the test crashing.
    if (!parsed.ok() || !parsed->is_array()) return ids;
    // Each item must have an id key, since the result of find() is used without a check.
    for (const JsonValue& item : parsed->elements()) ids.push_back(item.find("id")->string_value());
    return ids;
  };
  // If the offset were applied, skipping 10 of 7 items would leave nothing; getting the five
  // newest shows that it is not.
  EXPECT_EQ(ids_of(call("errors_list", R"({"limit":5,"offset":10})")),
            (std::vector<std::string>{"error-7", "error-6", "error-5", "error-4", "error-3"}));
  // A limit of 0 does not mean an empty list or the default: it is raised to 1.
  EXPECT_EQ(ids_of(call("errors_list", R"({"limit":0})")), (std::vector<std::string>{"error-7"}));
  EXPECT_EQ(ids_of(call("errors_list", "{}")).size(), 7u);
  // Pins the whole item: the key order, null for the columns the insert left out, and the creation
  // time missing from the answer.
  EXPECT_EQ(call("errors_list", R"({"limit":1})"),
            R"(ok:[{"id":"error-7","libraryId":null,"assetId":null,"path":null,"stage":"scan","errorKind":"k",)"
            R"("message":"m","status":"open","attempts":0,"updatedAt":"2024-01-07 00:00:00"}])");
}

// A limit beyond the catalogue's signed range is above every ceiling: it must
// cap at 500, never wrap to a negative number that means "default" (100).
TEST_F(DispatcherFixture, HugeLimitsCapAtTheCeilingInsteadOfFallingBackToTheDefault) {
  auto conn = catalogue_.connect();
  // 120 rows lie between the default of 100 and the ceiling of 500, so the count tells the two
  // apart: 100 means the default was used, 120 means the limit was above the number of rows.
  testing::exec_ok(conn,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
                   "INSERT INTO error_items (id, stage, error_kind, message, status, attempts, created_at, updated_at) "
                   "SELECT 'error-' || i, 'scan', 'k', 'm', 'open', 0, '2024-01-01 00:00:00', "
                   "'2024-01-01 00:00:00' FROM n");
  // Cuts off the three characters of ok: and counts the elements. For an err: answer the cut
  // leaves text starting with a colon, which is not JSON, so the count is 0 and the check fails.
  auto count = [](const std::string& answer) {
    auto parsed = parse_json(answer.substr(3));
    return parsed.ok() && parsed->is_array() ? parsed->elements().size() : 0u;
  };
  EXPECT_EQ(count(call("errors_list", "{}")), 100u);
  // 9223372036854775808 is one more than the largest signed 64-bit number and would turn into the
  // smallest negative one if it were simply converted.
  EXPECT_EQ(count(call("errors_list", R"({"limit":9223372036854775808})")), 120u);
  // The largest u64 would become -1 by the same conversion, so both ends of the upper half are
  // covered.
  EXPECT_EQ(count(call("errors_list", R"({"limit":18446744073709551615})")), 120u);
}

TEST_F(DispatcherFixture, HistoryListsAnswerWhatTheCatalogueRecorded) {
  for (const char* query : {"oak", "linen", "brass"}) {
    // Recorded straight through the catalogue, not through the record command, so a failure below
    // points at the list command.
    ASSERT_TRUE(catalogue::record_recent_search(catalogue_.sqlite_path(), {query, "text", std::nullopt, 4}).ok());
  }
  auto count = [](const std::string& answer) {
    auto parsed = parse_json(answer.substr(3));
    return parsed.ok() && parsed->is_array() ? parsed->elements().size() : 0u;
  };
  EXPECT_EQ(count(call("history_list_recent_searches", "{}")), 3u);
  // Two of three recorded searches come back, which shows that the limit reaches the catalogue.
  EXPECT_EQ(count(call("history_list_recent_searches", R"({"limit":2})")), 2u);

  auto conn = catalogue_.connect();
  testing::insert_visible_asset(conn, "library-1", "asset-1", "/lib/a.JPG");
  ASSERT_TRUE(catalogue::record_asset_view(catalogue_.sqlite_path(), "asset-1", "search").ok());
  // An explicit null limit counts as no limit given, the same as leaving the key out.
  std::string views = call("history_list_recent_asset_views", R"({"limit":null})");
  EXPECT_EQ(count(views), 1u);
  // Looks for one pair in the raw text, so the check does not depend on the other fields of the
  // view.
  EXPECT_NE(views.find(R"("source":"search")"), std::string::npos) << views;
}

TEST_F(DispatcherFixture, AssetCopyPathAnswersTheVisiblePathAndNotFoundOnceTheLibraryIsGone) {
  auto conn = catalogue_.connect();
  // The quotes in the file name are there to show that the answer is written as a JSON string,
  // with each quote escaped, and not as the bare path.
  testing::insert_visible_asset(conn, "library-1", "asset-1", "/lib/chair \"red\".jpg");
  EXPECT_EQ(call("asset_copy_path", R"({"assetId":"asset-1"})"), R"(ok:"/lib/chair \"red\".jpg")");
  // Just the library's status changes and the asset row stays, yet the same call now fails with
  // the text that an unknown asset id gets.
  testing::exec_ok(conn, "UPDATE libraries SET status = 'removed' WHERE id = 'library-1'");
  EXPECT_EQ(call("asset_copy_path", R"({"assetId":"asset-1"})"), "err:asset path not found");
}

TEST_F(DispatcherFixture, ABytesPayloadFailsEveryArgumentButNotCommandsWithoutArguments) {
  // Builds the message by hand because the flag that marks the payload as bytes is set there. Each
  // call takes a new id, so the wait picks up the answer to this message and no other.
  auto send_bytes = [&](const std::string& name) {
    int id = next_id_++;
    CommandMessage message{name, "\xff\x00 raw", true, log_.responder(id)};
    // True means that the name was known and the message was taken, not that the command
    // succeeded: the three commands sent here all answer with an error.
    EXPECT_TRUE(dispatcher().dispatch_command(message));
    return log_.wait(id);
  };
  // limit is optional and an empty object would do, but a bytes payload cannot be searched for
  // keys, so even an optional argument fails instead of counting as absent.
  EXPECT_EQ(send_bytes("errors_list"),
            "err:invalid args `limit` for command `errors_list`: command errors_list expected a value for key limit "
            "but the IPC call used a bytes payload");
  // Names imagePath because it is decoded first; the arguments after it are not reached.
  EXPECT_EQ(send_bytes("search_image"),
            "err:invalid args `imagePath` for command `search_image`: command search_image expected a value for key "
            "imagePath but the IPC call used a bytes payload");
  // This command takes no arguments, so the payload is not looked at and the call gets as far as
  // the state objects.
  EXPECT_EQ(send_bytes("library_clean_missing_assets"),
            "err:state `state` is not registered for command `library_clean_missing_assets`");
}

TEST_F(DispatcherFixture, StateObjectsMissingOrNotYetRegisteredFailTheCommandNotTheProcess) {
  CommandContext context;
  // The holder exists but nothing has been registered in it yet, which is a different case from a
  // context without a holder.
  context.database_status = std::make_shared<state::RegisteredDatabaseStatus>();
  Dispatcher before_start_up(CommandTable::standard(), context, pool_);
  before_start_up.handle_command("errors_list", "{}", log_.responder(1));
  // The context has no other state object either, so the answer shows that the search asks for the
  // database status first.
  before_start_up.handle_command("search_text", R"({"query":"x",)" + kFilters + "}", log_.responder(2));
  // The bad limit is reported although the status is missing too, because arguments are decoded
  // before state is taken.
  before_start_up.handle_command("errors_list", R"({"limit":-1})", log_.responder(3));
  // An empty context, so here the holder itself is missing.
  Dispatcher without_holder(CommandTable::standard(), CommandContext{}, pool_);
  without_holder.handle_command("asset_copy_path", R"({"assetId":"a"})", log_.responder(4));
  EXPECT_EQ(log_.wait(1), "err:database status is not registered");
  EXPECT_EQ(log_.wait(2), "err:database status is not registered");
  EXPECT_EQ(log_.wait(3),
            "err:invalid args `limit` for command `errors_list`: invalid value: integer `-1`, expected u64");
  // This text names the state and the command, while the one for an empty holder names neither, so
  // the two causes can be told apart.
  EXPECT_EQ(log_.wait(4), "err:state `databaseStatus` is not registered for command `asset_copy_path`");
}

TEST_F(DispatcherFixture, AnUnknownNameIsNotHandledAndTheMessageKeepsItsResponder) {
  int id = next_id_++;
  CommandMessage message{"errors_List", "{}", false, log_.responder(id)};
  // False leaves the answer to the caller: nothing has been sent and the responder has not been
  // moved out of the message, which the next lines check one by one.
  EXPECT_FALSE(dispatcher().dispatch_command(message));
  EXPECT_FALSE(log_.answered(id));
  ASSERT_TRUE(message.respond);
  // The caller can still answer with the shared not-found text, which is the same wording that the
  // table rows get for an unknown name.
  message.respond(command_not_found(message.name));
  EXPECT_EQ(log_.wait(id), "err:Command errors_List not found");
}

TEST_F(DispatcherFixture, ABodyThatThrowsStillAnswersItsCaller) {
  // One synchronous and one asynchronous command are replaced, so an exception is tried on the
  // calling thread and in a pool task. An uncaught one would leave the caller without an answer.
  table_.replace_binding("indexing_rebuild_selected", [](const CommandArguments&, const CommandContext&)
                                                          -> Result<std::string> { throw std::runtime_error("boom"); });
  table_.replace_binding("search_text", [](const CommandArguments&, const CommandContext&) -> Result<std::string> {
    throw std::logic_error("bang");
  });
  // Both real commands need arguments, but an empty object is enough here: the arguments are
  // decoded inside the body, and these bodies ask for none. The answer joins the command name and
  // the exception's text.
  EXPECT_EQ(call("indexing_rebuild_selected", "{}"), "err:command indexing_rebuild_selected failed: boom");
  EXPECT_EQ(call("search_text", "{}"), "err:command search_text failed: bang");
}

}  // namespace
}  // namespace qv::app
