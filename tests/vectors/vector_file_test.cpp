// Loading one vector file, listing a version folder's files and walking the store.
#include "vectors/vector_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/os_error.h"
#include "vectors/vector_layout.h"
#include "vectors/vector_listing.h"
#include "support/temp_dir.h"
#include "vector_test_records.h"

namespace qv::vectors {
namespace {

using testing::batch_line;
using testing::make_vector_record;
using testing::TempDir;
using testing::write_file;

// Record "a" is in both lines and comes back twice: the loader neither merges nor replaces records
// that share an id.
TEST(VectorFileLoad, RecordsComeInLineAndArrayOrder) {
  TempDir dir;
  const auto a = make_vector_record("a", {1.0f, 2.0f});
  const auto b = make_vector_record("b", {3.0f, 4.0f});
  const auto c = make_vector_record("c", {5.0f, 6.0f});
  write_file(dir / "07.ndjson", batch_line({a, b}) + batch_line({c, a}));
  auto records = load_vector_file(dir / "07.ndjson");
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(*records, (std::vector<VectorRecord>{a, b, c, a}));
}

TEST(VectorFileLoad, BlankLinesSpacesAndWindowsLineEndsLoadTheSameRecords) {
  TempDir dir;
  const auto a = make_vector_record("a", {1.0f});
  const auto b = make_vector_record("b", {2.0f});
  std::string line_a = batch_line({a}), line_b = batch_line({b});
  // batch_line ends its text with a line feed. Removing it from both lines lets each variant below
  // supply its own line ends and padding.
  line_a.pop_back();
  line_b.pop_back();
  const std::string variants[] = {
      line_a + "\n" + line_b + "\n",
      "\n\n" + line_a + "\r\n   \r\n" + line_b + "\r\n\n",
      "  \t" + line_a + "  \n" + line_b,                      // no final line feed
      "\xC2\xA0" + line_a + "\xE2\x80\x83\n" + line_b + "\n",  // Unicode spaces (NBSP, EM SPACE)
  };
  for (const std::string& content : variants) {
    write_file(dir / "01.ndjson", content);
    auto records = load_vector_file(dir / "01.ndjson");
    ASSERT_TRUE(records.ok()) << content << "\n" << records.error();
    EXPECT_EQ(*records, (std::vector<VectorRecord>{a, b})) << content;
  }
}

// One bad line costs the whole file, including the good records before it. The error gives the
// line's number, counted from 1, and the file's path.
TEST(VectorFileLoad, ALineThatDoesNotReadFailsTheWholeFileNamingItsLine) {
  TempDir dir;
  const std::string good = batch_line({make_vector_record("a", {1.0f, 2.0f})});
  const std::filesystem::path path = dir / "03.ndjson";
  struct Case {
    std::string content;
    std::string error_prefix;
  };
  const Case cases[] = {
      // Third line cut short but followed by a line feed: not an unfinished
      // append (that would end the file), so the file is broken.
      {good + good + good.substr(0, good.size() / 2) + "\n",
       "failed to parse vector append batch 3 in " + path.string() + ": EOF while parsing"},
      // Blank lines still count.
      {"\n" + good + "\r\n\n{\"records\":[}\n",
       "failed to parse vector append batch 5 in " + path.string() + ": expected value"},
      {good + "{\"records\":[]}{\"records\":[]}\n",
       "failed to parse vector append batch 2 in " + path.string() + ": trailing characters"},
      {"{\"records\":[{\"assetId\":\"a\"}]}\n", "failed to parse vector append batch 1 in " + path.string() +
                                                   ": missing field `vectorStoreId`"},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    auto records = load_vector_file(path);
    ASSERT_FALSE(records.ok()) << c.content;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    // Whatever the parser adds after the prefix is left open.
    EXPECT_EQ(records.error().rfind(c.error_prefix, 0), 0u) << records.error() << "\n  wanted: " << c.error_prefix;
  }
}

// A process killed while appending leaves its line unfinished at the end of
// the file, without the line feed: the load leaves that line out.
TEST(VectorFileLoad, AnUnterminatedLastLineThatDoesNotReadIsLeftOut) {
  TempDir dir;
  const auto a = make_vector_record("a", {1.0f, 2.0f});
  const auto b = make_vector_record("b", {3.0f, 4.0f});
  const auto accented = make_vector_record("caf\xC3\xA9-\xE2\x82\xAC", {5.0f, 6.0f});
  const std::string line_a = batch_line({a});
  const std::string line_b = batch_line({b});
  const std::string line_accented = batch_line({accented});
  // Byte offset of the first euro sign, which takes three bytes in UTF-8. Cutting at euro + 1 or
  // euro + 2 below keeps one or two of those bytes, so the tail is not valid UTF-8 on its own.
  const std::size_t euro = line_accented.find("\xE2\x82\xAC");
  struct Case {
    std::string content;
    std::vector<VectorRecord> expected;
  };
  // The last line is judged by whether it parses, not by its missing line feed alone. Dropping two
  // bytes removes the closing brace and loses the record, while dropping one removes just the line
  // feed and keeps it. A file that holds nothing but a cut line loads as empty.
  const Case cases[] = {
      {line_a + line_b.substr(0, line_b.size() / 2), {a}},
      {line_a + line_b.substr(0, 1), {a}},
      {line_a + line_b.substr(0, line_b.size() - 2), {a}},  // all but "}\n"
      {line_b.substr(0, line_b.size() / 3), {}},           // the first append of the file
      // Cut inside a multi-byte character: not a UTF-8 failure of the file.
      {line_a + line_accented.substr(0, euro + 1), {a}},
      {line_a + line_accented.substr(0, euro + 2), {a}},
      // Cut just before its line feed: the line is whole, so it is kept.
      {line_a + line_b.substr(0, line_b.size() - 1), {a, b}},
  };
  for (const Case& c : cases) {
    write_file(dir / "09.ndjson", c.content);
    auto records = load_vector_file(dir / "09.ndjson");
    ASSERT_TRUE(records.ok()) << c.content << "\n" << records.error();
    EXPECT_EQ(*records, c.expected) << c.content;
  }

  // Invalid UTF-8 before the last line still fails the file.
  write_file(dir / "09.ndjson", line_a.substr(0, 5) + "\xFF" + line_a.substr(5) + line_b.substr(0, 4));
  // The bad byte sits at offset 5 of the first line, which does end in a line feed, so the
  // leniency for a cut tail does not reach it. This error names neither a line nor the path.
  auto broken = load_vector_file(dir / "09.ndjson");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "stream did not contain valid UTF-8");
}

// A .json file is parsed as a single object, not line by line, so its errors carry the parser's
// position and not a batch number or path.
TEST(VectorFileLoad, ShardsAreOneObjectAndFailWithTheReadersTextAlone) {
  TempDir dir;
  const auto a = make_vector_record("a", {1.0f});
  const auto b = make_vector_record("b", {2.0f});
  std::string shard = batch_line({a, b});
  // Drops the line feed, which leaves the bare object from the first brace to the last. The substr
  // arithmetic further down relies on that exact form.
  shard.pop_back();
  write_file(dir / "image-1.json", shard);
  auto records = load_vector_file(dir / "image-1.json");
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(*records, (std::vector<VectorRecord>{a, b}));

  // A shard may be pretty-printed over several lines.
  write_file(dir / "image-1.json", "{\n  \"records\": [\n" + shard.substr(12, shard.size() - 14) + "\n  ]\n}\n");
  // The text just written reuses the records without their wrapper: substr skips the 12 bytes of
  // {"records":[ and its length leaves out those plus the 2 bytes of ]} at the end, hence size() -
  // 14.
  records = load_vector_file(dir / "image-1.json");
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(*records, (std::vector<VectorRecord>{a, b}));

  write_file(dir / "image-1.json", shard + "\n" + shard);
  records = load_vector_file(dir / "image-1.json");
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().rfind("trailing characters at line 2", 0), 0u) << records.error();
}

TEST(VectorFileLoad, MissingFilesAreEmptyAndUnreadableOnesGiveTheIoText) {
  TempDir dir;
  auto missing = load_vector_file(dir / "nothing.ndjson");
  // A file that does not exist is a success with no records, so callers need no existence check
  // before loading. Only a path that exists but cannot be read as a file gives an error.
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  std::filesystem::create_directories(dir / "05.ndjson");
  auto folder = load_vector_file(dir / "05.ndjson");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");

  // The bad byte is followed by a line feed, so it is a finished line and not a cut append. The
  // valid empty batch before it does not save the file.
  write_file(dir / "06.ndjson", "{\"records\":[]}\n\xff\n");
  auto invalid = load_vector_file(dir / "06.ndjson");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "stream did not contain valid UTF-8");
}

TEST(VectorFileListing, ShardComesFirstThenBucketFilesInNameOrder) {
  TempDir dir;
  const std::filesystem::path version = dir / "version";
  // Created out of order, so the file system's own order is not name order.
  for (const char* name : {"63.ndjson", "07.ndjson", "00.ndjson", "11.ndjson", "01.ndjson"}) {
    write_file(version / "image-768.buckets" / name, "");
  }
  // This file and the next two must stay out of the image/768 listing: one has another extension,
  // one belongs to dimension 512 and one to the text modality.
  write_file(version / "image-768.buckets" / "notes.txt", "");
  write_file(version / "image-512.buckets" / "00.ndjson", "");
  write_file(version / "text-768.json", "");

  auto only_buckets = list_vector_files(version, "image", 768);
  ASSERT_TRUE(only_buckets.ok()) << only_buckets.error();
  const std::filesystem::path b = version / "image-768.buckets";
  EXPECT_EQ(*only_buckets, (std::vector<std::filesystem::path>{b / "00.ndjson", b / "01.ndjson", b / "07.ndjson",
                                                              b / "11.ndjson", b / "63.ndjson"}));

  // Written last, yet listed first. Plain name order would not do this, since "image-768.buckets"
  // sorts before "image-768.json"; putting the shard in front is a rule of its own.
  write_file(version / "image-768.json", "");
  auto with_shard = list_vector_files(version, "image", 768);
  ASSERT_TRUE(with_shard.ok());
  // The shard plus the five bucket files.
  ASSERT_EQ(with_shard->size(), 6u);
  EXPECT_EQ(with_shard->front(), version / "image-768.json");

  auto shard_only = list_vector_files(version, "text", 768);
  ASSERT_TRUE(shard_only.ok());
  EXPECT_EQ(*shard_only, (std::vector<std::filesystem::path>{version / "text-768.json"}));

  // Neither a shard nor a bucket folder exists for dimension 256. That gives an empty list and not
  // an error, and so does a version folder that is missing altogether, as checked next.
  auto none = list_vector_files(version, "image", 256);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto no_folder = list_vector_files(dir / "missing", "image", 768);
  ASSERT_TRUE(no_folder.ok());
  EXPECT_TRUE(no_folder->empty());
}

TEST(VectorFileListing, FoldersNamedLikeFilesAreWalkedIntoAndLinksToFoldersAreNot) {
  TempDir dir;
  const std::filesystem::path buckets = dir / "v" / "image-4.buckets";
  // Here 05.ndjson is a folder. A listing that went by name alone would return the folder itself;
  // the right answer is the file inside it.
  write_file(buckets / "05.ndjson" / "inner.ndjson", "");
  write_file(buckets / "02.ndjson", "");
  write_file(dir / "elsewhere" / "09.ndjson", "");
  // The link leads to a folder that holds 09.ndjson. That file must not show up in the result, so
  // the walk stays inside the version's own tree.
  std::filesystem::create_directory_symlink(dir / "elsewhere", buckets / "linked");
  auto listed = list_vector_files(dir / "v", "image", 4);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::filesystem::path>{buckets / "02.ndjson", buckets / "05.ndjson" / "inner.ndjson"}));
}

// The listing a warm search takes on every query must equal listing the
// files and then stating each one, in every folder shape: the same files in
// the same order with the same metadata, or the same error text.
TEST(VectorFileListing, ListingWithMetadataEqualsListingThenStatingEachFile) {
  TempDir dir;
  // Lies outside the version folders built below. Several cases link to this file or to its
  // folder.
  write_file(dir / "elsewhere" / "09.ndjson", "outside");
  struct Case {
    const char* shape;
    std::function<void(const std::filesystem::path& version)> build;
  };
  // The folder name for modality "image" and dimension 4. It has to match the arguments given to
  // both listing calls below, or they would find nothing and the cases would compare empty lists.
  const auto buckets_of = [](const std::filesystem::path& version) { return version / "image-4.buckets"; };
  const Case cases[] = {
      {"files only, created out of name order, with a shard",
       [&](const std::filesystem::path& v) {
         for (const char* name : {"63.ndjson", "07.ndjson", "00.ndjson", "notes.txt", "11.ndjson"}) {
           write_file(buckets_of(v) / name, name);
         }
         write_file(v / "image-4.json", "{}");
       }},
      {"names whose byte order differs from letter order",
       [&](const std::filesystem::path& v) {
         // By byte value B (0x42) comes before a (0x61) and b (0x62), and the two-byte Ä (0xC3
         // 0x84) comes after them all. The name ending in .tmp-3 is not a vector file, while
         // b.NDJSON is one despite its capitals.
         for (const char* name : {"\xc3\x84.ndjson", "b.NDJSON", "B.ndjson", "a.json", "a.ndjson.tmp-3"}) {
           write_file(buckets_of(v) / name, "x");
         }
       }},
      {"nothing there", [](const std::filesystem::path&) {}},
      {"a subfolder named like a file and a link to a folder",
       [&](const std::filesystem::path& v) {
         write_file(buckets_of(v) / "05.ndjson" / "inner.ndjson", "inner");
         write_file(buckets_of(v) / "05.json", "beside");
         std::filesystem::create_directory_symlink(dir / "elsewhere", buckets_of(v) / "linked");
       }},
      {"a link to a file",
       [&](const std::filesystem::path& v) {
         write_file(buckets_of(v) / "01.ndjson", "1");
         // Both ways must agree on the metadata given for an entry that is a link to a file.
         std::filesystem::create_symlink(dir / "elsewhere" / "09.ndjson", buckets_of(v) / "09.ndjson");
       }},
      {"a dangling link",
       [&](const std::filesystem::path& v) {
         write_file(buckets_of(v) / "01.ndjson", "1");
         // The target is never created, so the name is in the folder but there is no file behind
         // it. The test does not fix the outcome itself, only that both ways come to the same one.
         std::filesystem::create_symlink(dir / "gone.ndjson", buckets_of(v) / "02.ndjson");
       }},
      {"the bucket folder is a link to a folder",
       [&](const std::filesystem::path& v) {
         // Creating a link does not create missing parent folders, so the version folder has to
         // exist first.
         std::filesystem::create_directories(v);
         std::filesystem::create_directory_symlink(dir / "elsewhere", buckets_of(v));
       }},
      {"the bucket folder is a file and the shard a folder",
       [&](const std::filesystem::path& v) {
         // Both expected kinds are swapped: a plain file stands where the bucket folder belongs,
         // and a folder stands under the shard's name.
         write_file(buckets_of(v), "not a folder");
         std::filesystem::create_directories(v / "image-4.json");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own folder, v0 to v7, so files left by one shape cannot appear in the
    // next. For the "nothing there" shape the folder is never created.
    const std::filesystem::path version = dir / ("v" + std::to_string(n++));
    c.build(version);
    // The two steps, as the search took them before.
    Result<std::vector<std::pair<std::filesystem::path, FileMetadata>>> expected =
        [&]() -> Result<std::vector<std::pair<std::filesystem::path, FileMetadata>>> {
      // QV_TRY leaves the enclosing function when the listing fails. Wrapping the two steps in a
      // lambda turns that into an error value in expected, where it would otherwise try to leave
      // the test body.
      QV_TRY(std::vector<std::filesystem::path> files, list_vector_files(version, "image", 4));
      std::vector<std::pair<std::filesystem::path, FileMetadata>> out;
      for (const auto& file : files) {
        const FileMetadataResult stat = read_file_metadata(file);
        // One file that cannot be stated fails the whole list, with the operating system's text as
        // the error.
        if (!stat.metadata) return fail(os_error_text(stat.error));
        out.emplace_back(file, *stat.metadata);
      }
      return out;
    }();
    auto listed = list_vector_files_with_metadata(version, "image", 4);
    // When this check fails, exactly one side holds an error. The conditional picks that side,
    // because the other has no error text to show.
    ASSERT_EQ(listed.ok(), expected.ok()) << c.shape << ": " << (listed.ok() ? expected.error() : listed.error());
    if (!expected.ok()) {
      EXPECT_EQ(listed.error(), expected.error()) << c.shape;
      // Both sides failed with the same text, so there are no lists to compare.
      continue;
    }
    ASSERT_EQ(listed->size(), expected->size()) << c.shape;
    for (std::size_t i = 0; i < expected->size(); ++i) {
      const auto& [path, metadata] = (*expected)[i];
      const ListedVectorFile& got = (*listed)[i];
      EXPECT_EQ(got.path, path) << c.shape << " #" << i;
      // Comparing paths goes element by element, so "a//b" equals "a/b". Comparing the strings as
      // well makes sure that the spelling is the same too.
      EXPECT_EQ(got.path.string(), path.string()) << c.shape << " #" << i;
      EXPECT_EQ(got.metadata.length, metadata.length) << c.shape << " " << path;
      // Nothing writes to the folder between the two listings, so even the modification times must
      // match exactly.
      EXPECT_EQ(got.metadata.modified_ns, metadata.modified_ns) << c.shape << " " << path;
      EXPECT_EQ(got.metadata.is_regular, metadata.is_regular) << c.shape << " " << path;
      EXPECT_EQ(got.metadata.is_directory, metadata.is_directory) << c.shape << " " << path;
    }
  }
}

TEST(VectorFileWalk, FindsEveryVectorFileAndReportsUnlistableFolders) {
  TempDir dir;
  write_file(dir / "p" / "v" / "image-4.buckets" / "00.ndjson", "");
  write_file(dir / "p" / "v" / "image-4.json", "");
  // Lies outside any bucket folder and has its extension in capitals. The walk goes by extension
  // alone, at whatever depth, so this file counts, while the .tmp-1 file below does not.
  write_file(dir / "p" / "stray.JSON", "");
  write_file(dir / "p" / "v" / "image-4.buckets" / "00.ndjson.tmp-1", "");
  auto walked = walk_vector_files(dir.path());
  ASSERT_TRUE(walked.ok()) << walked.error();
  std::vector<std::filesystem::path> sorted = *walked;
  // The walk's order is not part of what is tested, so a sorted copy is compared.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::filesystem::path>{dir / "p" / "stray.JSON",
                                                        dir / "p" / "v" / "image-4.buckets" / "00.ndjson",
                                                        dir / "p" / "v" / "image-4.json"}));

  auto missing = walk_vector_files(dir / "none");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  // A root that exists but is a plain file gives an error, unlike the missing root above, which
  // gives an empty list.
  auto file = walk_vector_files(dir / "p" / "stray.JSON");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Not a directory");
}

}  // namespace
}  // namespace qv::vectors
