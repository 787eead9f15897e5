// The search for a moved library root, on real temporary trees.
#include "indexing/root_relocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "indexing/file_signature.h"
#include "support/temp_dir.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_file;

// The pairs sit at the edges of the steps. From nine samples on they fit samples / 3 + 1 in
// integer division, capped at 8: 14 gives 5, 15 gives 6, 21 gives 8 and 64 still gives 8. Below
// that, two matches are enough, and a single sample has to match by itself.
TEST(RequiredMatches, FollowsTheTableOfSampleCounts) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 1},  {2, 2},  {3, 2},  {5, 2},  {8, 2},  {9, 4},  {11, 4}, {12, 5}, {14, 5},
      {15, 6}, {17, 6}, {18, 7}, {20, 7}, {21, 8}, {32, 8}, {40, 8}, {64, 8},
  };
  for (const auto& [samples, required] : cases) EXPECT_EQ(required_matches(samples), required) << samples;
}

TEST(FileSignature, IsSizeColonWholeSecondsAndEmptyBefore1970) {
  // Nanoseconds are cut off, not rounded: 999999999 of them leave the second at 1700000000.
  EXPECT_EQ(file_signature(12345, timespec{1700000000, 999999999}), "12345:1700000000");
  EXPECT_EQ(file_signature(0, timespec{0, 0}), "0:0");
  // A timespec of -1 s plus 500000000 ns is half a second before 1970. The time part becomes
  // empty, but the size and colon stay, so the result is still a string and not a missing
  // signature.
  EXPECT_EQ(file_signature(7, timespec{-1, 500000000}), "7:");
  EXPECT_EQ(file_signature(7, timespec{-86400, 0}), "7:");

  TempDir dir;
  write_file(dir / "a.jpg", "12345");
  // utimensat takes the access time first and the modification time second. The two differ here so
  // that the expected 1600000123 proves the signature uses the modification time.
  const timespec times[2] = {{1600000000, 0}, {1600000123, 456}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.jpg").c_str(), times, 0), 0);
  EXPECT_EQ(signature_of_file(dir / "a.jpg"), "5:1600000123");
  EXPECT_EQ(signature_of_file(dir / "absent.jpg"), std::nullopt);
  // A folder gives no signature, just like an absent file, although stat would succeed on it.
  EXPECT_EQ(signature_of_file(dir.path()), std::nullopt);
}

TEST(SampleRelativePath, KeepsOnlyPathsBelowTheOldRoot) {
  const std::optional<std::string> hash = "5:1";
  EXPECT_EQ(sample_relative_path({"/w/Shoot/Kitchen/a.jpg", hash}, "/w/Shoot"),
            (RootSample{fs::path("Kitchen/a.jpg"), hash}));
  // The old root is compared without regard to letter case, and its trailing slash is ignored. A
  // missing hash is carried through as missing and does not drop the sample.
  EXPECT_EQ(sample_relative_path({"/W/shoot/b.jpg", std::nullopt}, "/w/Shoot/"),
            (RootSample{fs::path("b.jpg"), std::nullopt}));
  // The root has to end at a path separator: "/w/Shoot" is a textual prefix of "/w/Shoot2/a.jpg"
  // but not a folder above it.
  EXPECT_EQ(sample_relative_path({"/w/Shoot2/a.jpg", hash}, "/w/Shoot"), std::nullopt);
  EXPECT_EQ(sample_relative_path({"/elsewhere/a.jpg", hash}, "/w/Shoot"), std::nullopt);
}

TEST(RelocationSearchBases, AreParentGrandparentThenTheUserFolders) {
  const std::vector<fs::path> user = {"/home/ana/Documents", "/home/ana/Pictures"};
  EXPECT_EQ(relocation_search_bases("/w/Work/Shoot", user),
            (std::vector<fs::path>{"/w/Work", "/w", "/home/ana/Documents", "/home/ana/Pictures"}));
  // Trailing slashes must not count as a level, or the first base would be the old root itself
  // instead of its parent.
  EXPECT_EQ(relocation_search_bases("/w/Work/Shoot//", {}), (std::vector<fs::path>{"/w/Work", "/w"}));
  EXPECT_EQ(relocation_search_bases("/w/Shoot", {}), (std::vector<fs::path>{"/w", "/"}));
  // The parent of "/Shoot" is "/", which is its own parent, so it is listed once. The root "/" in
  // the next case has no parent and leaves just the user folders.
  EXPECT_EQ(relocation_search_bases("/Shoot", {}), (std::vector<fs::path>{"/"}));
  EXPECT_EQ(relocation_search_bases("/", user), user);
}

TEST(RelocationCandidates, AreFolderBasesAndTheirDirectSubfoldersOnlyOnce) {
  TempDir dir;
  const fs::path base = dir / "base";
  const fs::path old_root = base / "Shoot";
  fs::create_directories(base / "b-folder" / "deeper");
  fs::create_directories(base / "a-folder");
  fs::create_directories(base / ".hidden");
  fs::create_directories(old_root);  // back as a folder meanwhile: never its own candidate
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", base / "link");
  write_file(base / "file.jpg", "x");
  fs::create_directories(dir / "second");

  // The doubled base and the absent one must add nothing: a folder listed twice would later tie
  // with itself as two equally good matches.
  auto candidates = relocation_candidates({base, base, dir / "absent", dir / "second"}, old_root.string(), {});
  // Directory iteration has no fixed order, so the subfolders are sorted before comparing. The
  // first and last entries are left in place, because the order of the bases is part of what is
  // checked.
  std::sort(candidates.begin() + 1, candidates.end() - 1);
  EXPECT_EQ(candidates, (std::vector<fs::path>{base, base / "a-folder", base / "b-folder", base / "link",
                                               dir / "second"}));
}

TEST(RelocationCandidates, LeaveOutOtherLibrariesTheirInsidesAndTheirSurroundings) {
  TempDir dir;
  const fs::path base = dir / "base";
  fs::create_directories(base / "Other" / "inside");
  fs::create_directories(base / "Around" / "Nested");
  fs::create_directories(base / "Free");
  const std::vector<std::string> others = {(base / "Other").string(), (base / "Around" / "Nested").string()};

  EXPECT_EQ(relocation_candidates({base}, (base / "Shoot").string(), others),
            std::vector<fs::path>{base / "Free"});  // the base itself holds other libraries
  // A base that is itself another library's root yields nothing, not even its subfolder "inside".
  EXPECT_EQ(relocation_candidates({base / "Other"}, (base / "Shoot").string(), others), std::vector<fs::path>{});
}

TEST(RelocationCandidates, StopAtThreeHundred) {
  TempDir dir;
  // With the base itself these make 306 possible candidates, so the limit is reached inside the
  // first base and "later" is not reached.
  for (int i = 0; i < 305; ++i) fs::create_directories(dir / "many" / std::to_string(i));
  fs::create_directories(dir / "later");
  const auto candidates = relocation_candidates({dir / "many", dir / "later"}, (dir / "gone").string(), {});
  ASSERT_EQ(candidates.size(), 300u);
  EXPECT_EQ(candidates.front(), dir / "many");
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), dir / "later"), 0);
}

// A library folder with `count` files, and its samples as the catalogue would
// hold them (with signatures unless told).
std::vector<RootSample> make_library(const fs::path& root, int count, bool with_signatures = true) {
  std::vector<RootSample> samples;
  for (int i = 0; i < count; ++i) {
    const fs::path relative = fs::path(i % 2 == 0 ? "Kitchen" : "Bath") / ("photo-" + std::to_string(i) + ".jpg");
    // Each file is one byte longer than the one before, so signatures within a library differ even
    // when the files are written in the same second.
    write_file(root / relative, std::string(static_cast<std::size_t>(10 + i), 'x'));
    samples.push_back({relative, with_signatures ? signature_of_file(root / relative) : std::nullopt});
  }
  return samples;
}

TEST(CountMatchingSamples, NeedsEqualSignaturesWhereStoredAndExistenceOtherwise) {
  TempDir dir;
  const fs::path root = dir / "lib";
  auto samples = make_library(root, 4);
  EXPECT_EQ(count_matching_samples(root, samples), 4u);

  // A changed time, a changed size, a folder in a file's place, a file gone.
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / samples[0].relative).c_str(), times, 0), 0);
  write_file(root / samples[1].relative, "other size entirely");
  fs::remove(root / samples[2].relative);
  fs::create_directories(root / samples[2].relative);
  // Sample 3 is the one left untouched.
  EXPECT_EQ(count_matching_samples(root, samples), 1u);

  for (auto& sample : samples) sample.signature.reset();
  // Without signatures, samples 0 and 1 count again because their files exist, whatever their time
  // or size.
  EXPECT_EQ(count_matching_samples(root, samples), 3u);  // the folder still does not count
  fs::remove(root / samples[3].relative);
  EXPECT_EQ(count_matching_samples(root, samples), 2u);
}

// The old root lies two levels below the temporary folder, so its parent "Work" and grandparent
// "drive", the bases searched by default, both stay inside the test's own tree.
class FindMovedRoot : public ::testing::Test {
 protected:
  fs::path work() const { return dir_ / "drive" / "Work"; }
  fs::path old_root() const { return work() / "Shoot"; }

  TempDir dir_;
};

TEST_F(FindMovedRoot, FindsARenameInPlaceAMoveUpAndAMoveIntoAUserFolder) {
  auto samples = make_library(old_root(), 6);
  const fs::path pictures = dir_ / "home" / "Pictures";
  fs::create_directories(pictures);
  // The first list holds the user folders, the second the roots of other libraries. "Documents" is
  // not created, so the search also has to get past an absent base.
  const RelocationPlaces places{{dir_ / "home" / "Documents", pictures}, {}};

  // A rename keeps sizes and modification times, so the samples taken at the old place still
  // match. The old root passed in stays the same through all the moves below.
  fs::rename(old_root(), work() / "Shoot 2024");
  EXPECT_EQ(find_moved_root(old_root().string(), samples, places), work() / "Shoot 2024");

  fs::rename(work() / "Shoot 2024", dir_ / "drive" / "Shoot");
  EXPECT_EQ(find_moved_root(old_root().string(), samples, places), dir_ / "drive" / "Shoot");

  fs::rename(dir_ / "drive" / "Shoot", pictures / "Shoot");
  EXPECT_EQ(find_moved_root(old_root().string(), samples, places), pictures / "Shoot");

  fs::create_directories(dir_ / "drive" / "Archive");
  fs::rename(pictures / "Shoot", dir_ / "drive" / "Archive" / "Shoot");  // two levels below the grandparent
  // "Archive" is a candidate, but the sample paths do not exist directly below it; they start one
  // folder deeper.
  EXPECT_EQ(find_moved_root(old_root().string(), samples, places), std::nullopt);
}

TEST_F(FindMovedRoot, TwoEquallyGoodFoldersAreAmbiguous) {
  auto samples = make_library(old_root(), 4);
  fs::rename(old_root(), work() / "Copy A");
  fs::copy(work() / "Copy A", work() / "Copy B", fs::copy_options::recursive);
  // A copy gets new times; give it the original ones, so both match fully.
  for (const auto& sample : samples) {
    struct stat info;
    ASSERT_EQ(::stat((work() / "Copy A" / sample.relative).c_str(), &info), 0);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (work() / "Copy B" / sample.relative).c_str(), times, 0), 0);
  }
  EXPECT_EQ(find_moved_root(old_root().string(), samples, {}), std::nullopt);

  // A better later candidate clears the ambiguity.
  fs::remove(work() / "Copy A" / samples[0].relative);
  fs::remove(work() / "Copy A" / samples[1].relative);
  // Copy A still has two of four files, which is enough to qualify, but Copy B has all four and
  // wins by the higher count.
  EXPECT_EQ(find_moved_root(old_root().string(), samples, {}), work() / "Copy B");
}

TEST_F(FindMovedRoot, NeedsTheRequiredNumberOfMatches) {
  auto samples = make_library(old_root(), 12);  // five needed
  fs::rename(old_root(), work() / "Moved");
  // Removing samples 0 to 6 leaves 7 to 11, exactly the five that twelve samples need.
  for (std::size_t i = 0; i < 7; ++i) fs::remove(work() / "Moved" / samples[i].relative);
  EXPECT_EQ(find_moved_root(old_root().string(), samples, {}), work() / "Moved");  // five left
  fs::remove(work() / "Moved" / samples[7].relative);
  EXPECT_EQ(find_moved_root(old_root().string(), samples, {}), std::nullopt);  // four left

  // Five samples need two matches.
  std::vector<RootSample> five(samples.begin() + 7, samples.end());
  EXPECT_EQ(find_moved_root(old_root().string(), five, {}), work() / "Moved");
  fs::remove(work() / "Moved" / samples[8].relative);
  fs::remove(work() / "Moved" / samples[9].relative);
  fs::remove(work() / "Moved" / samples[10].relative);
  EXPECT_EQ(find_moved_root(old_root().string(), five, {}), std::nullopt);  // one left

  // Without stored signatures existence is enough, but a matching size and
  // time is still needed where one is stored.
  write_file(work() / "Moved" / samples[8].relative, "new content");
  EXPECT_EQ(find_moved_root(old_root().string(), five, {}), std::nullopt);
  for (auto& sample : five) sample.signature.reset();
  EXPECT_EQ(find_moved_root(old_root().string(), five, {}), work() / "Moved");
}

TEST_F(FindMovedRoot, NeverMovesIntoAnotherLibrary) {
  auto samples = make_library(old_root(), 3);
  // The files went into a folder that is another library's root.
  fs::rename(old_root(), work() / "Theirs");
  EXPECT_EQ(find_moved_root(old_root().string(), samples, {{}, {(work() / "Theirs").string()}}), std::nullopt);
  // The same tree without the other library is found, which shows that the refusal above came from
  // the library list and not from too few matches.
  EXPECT_EQ(find_moved_root(old_root().string(), samples, {{}, {}}), work() / "Theirs");
}

}  // namespace
}  // namespace qv::indexing
