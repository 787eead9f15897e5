// The once-registered data locations and the folder filters.
#include "state/registered_database_status.h"

#include <gtest/gtest.h>

#include "state/folder_filters.h"

namespace qv::state {
namespace {

TEST(RegisteredDatabaseStatus, IsRegisteredOnceAndReadUnchanged) {
  RegisteredDatabaseStatus registered;
  EXPECT_FALSE(registered.is_registered());
  EXPECT_EQ(registered.get().error(), "database status is not registered");

  const DatabaseStatus first{"/d", "/d/db", "/d/t", "/d/m", "/d/v", {"0001"}};
  ASSERT_TRUE(registered.register_status(first).ok());
  // Uses a different value, so the comparison below would notice if the refused call had replaced
  // the first one.
  EXPECT_EQ(registered.register_status(DatabaseStatus{"/other", "", "", "", "", {}}).error(), "database status is already registered");
  auto got = registered.get();
  ASSERT_TRUE(got.ok());
  // The first star opens the Result, the second follows the pointer-like value inside it.
  EXPECT_EQ(**got, first);
  EXPECT_TRUE(registered.is_registered());
}

TEST(RegisteredDatabaseStatus, CloneIsAnIndependentCopy) {
  DatabaseStatus status{"/d", "/d/db", "/d/t", "/d/m", "/d/v", {"0001"}};
  DatabaseStatus copy = clone_database_status(status);
  // Changes both a list and a plain string of the original; a copy sharing either would no longer
  // match.
  status.applied_migrations.push_back("0002");
  status.sqlite_path = "/elsewhere";
  EXPECT_EQ(copy, (DatabaseStatus{"/d", "/d/db", "/d/t", "/d/m", "/d/v", {"0001"}}));
}

TEST(FolderFilters, KeepMatchingIdsExactlyAndInOrder) {
  auto f = [](const char* id) { return SourceFolder{id, id, id, "Saved", true, "ready", 0, 0}; };
  // "a" appears twice and "b" in both cases, to show that duplicates are kept and that case
  // matters.
  const std::vector<SourceFolder> folders = {f("b"), f("a"), f("B"), f("a"), f("c")};
  auto ids = [](const std::vector<SourceFolder>& list) {
    std::vector<std::string> out;
    for (const auto& folder : list) out.push_back(folder.id);
    return out;
  };
  EXPECT_EQ(ids(retain_folders_by_id(folders, "a")), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(ids(retain_folders_by_id(folders, "A")), std::vector<std::string>{});
  // The result follows the folder list, not the order of the ids given: "c", "b" yields "b", "c",
  // and "B" is left out.
  EXPECT_EQ(ids(retain_folders_in_set(folders, {"c", "b"})), (std::vector<std::string>{"b", "c"}));
  // An empty set keeps nothing; it does not mean "no filter".
  EXPECT_EQ(ids(retain_folders_in_set(folders, {})), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::state
