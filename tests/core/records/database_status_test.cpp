// The JSON form of DatabaseStatus: five path strings, then the migration list.
#include "core/records/database_status.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(DatabaseStatusJson, WritesTheSixKeysInOrderWithTheMigrationsAsAnArray) {
  struct Case {
    DatabaseStatus status;
    const char* written;
  };
  // The first row has an empty migration list, which must give [] and not null. In the second,
  // backslashes and quotes are escaped while the UTF-8 bytes C3 A9 pass through unchanged. That
  // key sits in an ordinary literal because a raw one would keep \xC3 as four characters.
  const Case cases[] = {
      {{"/d", "/d/zendrithai.sqlite3", "/d/thumbnails", "/d/models", "/d/vectors", {}},
       R"({"appDataDir":"/d","sqlitePath":"/d/zendrithai.sqlite3","thumbnailsDir":"/d/thumbnails",)"
       R"("modelsDir":"/d/models","vectorStoreDir":"/d/vectors","appliedMigrations":[]})"},
      {{"C:\\Users\\\"q\"", "a", "b", "c", "caf\xC3\xA9", {"0001_initial", "0004_asset_search_fts"}},
       R"({"appDataDir":"C:\\Users\\\"q\"","sqlitePath":"a","thumbnailsDir":"b","modelsDir":"c",)"
       "\"vectorStoreDir\":\"caf\xC3\xA9\","
       R"("appliedMigrations":["0001_initial","0004_asset_search_fts"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_database_status(c.status), c.written);
}

}  // namespace
}  // namespace qv
