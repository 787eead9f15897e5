// The settings store and the model selection kept in it.
#include "catalogue/settings.h"

#include <gtest/gtest.h>

#include "catalogue/factory_reset.h"
#include "catalogue/query.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;

// Checks single settings through a connection, then the pair of selected profile and runtime
// provider, which is loaded and saved through the file path. Reads separate three outcomes: a
// failure, an absent key and a stored value, which may be empty. The pair is kept as two rows of
// the settings table, so the tests change those rows with SQL and look at what the next load
// returns.
TEST(SettingsTest, ValuesRoundTripExactlyAndAnAbsentKeyReadsAsAbsent) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // An absent key is a successful read that holds no value, so ok() alone does not show that the
  // key exists.
  auto absent = get_setting(conn, "no_such_key");
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(absent->has_value());

  // The blanks must not be trimmed, and the quotes, semicolon and dashes must arrive as data and
  // not as SQL.
  for (const char* value : {"  padded  ", "", "ünï'code\"; --"}) {
    ASSERT_TRUE(set_setting(conn, "free_text", value).ok());
    auto read = get_setting(conn, "free_text");
    ASSERT_TRUE(read.ok()) << read.error();
    // The "<absent>" fallback tells a stored empty text from a missing row.
    EXPECT_EQ(read->value_or("<absent>"), value);
  }
}

TEST(SettingsTest, ADefaultNeverOverwritesAStoredValue) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  ASSERT_TRUE(insert_default_setting(conn, "k", "first").ok());
  ASSERT_TRUE(insert_default_setting(conn, "k", "second").ok());
  EXPECT_EQ(get_setting(conn, "k").value_or(std::nullopt), "first");
}

TEST(SettingsTest, TheSelectionLoadsDefaultsForMissingRowsAndKeepsAStoredEmptyText) {
  FreshCatalogue fresh;
  auto loaded = load_model_runtime_settings(fresh.sqlite_path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, (ModelRuntimeSettings{"siglip2_base", "cpu"}));

  {
    auto conn = fresh.connect();
    // One row is emptied and the other deleted, to show that the two cases load differently.
    exec_ok(conn,
            "UPDATE settings SET value = '' WHERE key = 'selected_default_profile_id';"
            "DELETE FROM settings WHERE key = 'selected_runtime_provider_id';");
  }
  loaded = load_model_runtime_settings(fresh.sqlite_path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The empty profile id is kept as stored, while the deleted provider row reads as "cpu".
  EXPECT_EQ(*loaded, (ModelRuntimeSettings{"", "cpu"}));
}

TEST(SettingsTest, SavingStoresBothIdsAndRefreshesTheirTimes) {
  FreshCatalogue fresh;
  {
    auto conn = fresh.connect();
    // Backdating both rows makes a refreshed time visible even when the test runs within one
    // second.
    exec_ok(conn, "UPDATE settings SET updated_at = '2000-01-01 00:00:00'");
  }
  const ModelRuntimeSettings chosen{"nomic_v15", "cuda"};
  ASSERT_TRUE(save_model_runtime_settings(fresh.sqlite_path(), chosen).ok());
  // Saving the same pair twice must update the rows in place; the count of two below would expose
  // duplicates.
  ASSERT_TRUE(save_model_runtime_settings(fresh.sqlite_path(), chosen).ok());
  EXPECT_EQ(load_model_runtime_settings(fresh.sqlite_path()).value_or({}), chosen);
  auto conn = fresh.connect();
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM settings WHERE updated_at > '2000-01-01 00:00:00'").value_or(0), 2u);
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM settings").value_or(0), 2u);
}

TEST(SettingsTest, AfterAFactoryResetTheSelectionReadsAsDefaultAndASaveCreatesItAgain) {
  FreshCatalogue fresh;
  ASSERT_TRUE(save_model_runtime_settings(fresh.sqlite_path(), {"nomic_v15", "cpu"}).ok());
  ASSERT_TRUE(factory_reset_catalogue(fresh.sqlite_path()).ok());
  // The saved nomic_v15 is gone after the reset, and loading still succeeds with the default pair.
  EXPECT_EQ(load_model_runtime_settings(fresh.sqlite_path()).value_or({}), (ModelRuntimeSettings{"siglip2_base", "cpu"}));
  ASSERT_TRUE(save_model_runtime_settings(fresh.sqlite_path(), {"bge_vl_base", "cpu"}).ok());
  EXPECT_EQ(load_model_runtime_settings(fresh.sqlite_path()).value_or({}), (ModelRuntimeSettings{"bge_vl_base", "cpu"}));
}

TEST(SettingsTest, AFailureOfTheSecondWriteLeavesTheFirstWritten) {
  FreshCatalogue fresh;
  {
    auto conn = fresh.connect();
    // The trigger refuses an update of the provider row only, so the write of the profile id goes
    // through.
    exec_ok(conn,
            "CREATE TRIGGER refuse_provider BEFORE UPDATE ON settings WHEN NEW.key = 'selected_runtime_provider_id' "
            "BEGIN SELECT RAISE(ABORT, 'provider refused'); END;");
  }
  auto saved = save_model_runtime_settings(fresh.sqlite_path(), {"nomic_v15", "cuda"});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "provider refused");
  // The profile id is written first and stays, while the provider keeps "cpu" instead of "cuda". A
  // failed save can therefore leave a mixed pair, and callers should load again to learn what is
  // stored.
  EXPECT_EQ(load_model_runtime_settings(fresh.sqlite_path()).value_or({}), (ModelRuntimeSettings{"nomic_v15", "cpu"}));
}

TEST(SettingsTest, LoadingFromAPathThatCannotBeOpenedFailsWithSqlitesText) {
  qv::testing::TempDir dir;
  // SQLite can create a database file but not its parent folder, so the open itself fails.
  auto loaded = load_model_runtime_settings(dir / "missing-folder" / "zendrithai.sqlite3");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "unable to open database file");
}

}  // namespace
}  // namespace qv::catalogue
