// Checks the committed tiny colour models: that tools/make_tiny_models.py still
// produces them byte for byte, and that each variant has the inputs and outputs
// the runner's tests rely on (an "embedding" output behind another one, a single
// output under another name, rank-3 and flat layouts).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tiny_model_harness.h"

// Guards the model files in two ways: by generating them again in a child process and comparing
// bytes, and by running them directly and comparing numbers. The generator test needs Python with
// its packages and skips without them; the others need only the committed files. The table of
// variants drives the layout tests, in which one run of tiny-768 serves as the reference for each
// folder's output. The last two tests pin down properties of the values themselves: scores that
// sum to one, zero padding and the zero vector. The declaration here gives the child process this
// process's environment.
extern char** environ;

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Must be a full path, because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Runs argv as a child process and returns its exit status (-1 when it could
// not be started or did not exit normally).
int run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the spawn call. The cast is needed
  // because posix_spawn takes pointers to non-const char.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument list has no length; the null pointer marks its end.
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // Waiting also reaps the child. A child killed by a signal has no exit status and is reported as
  // -1, which callers treat like any other nonzero result.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Paths are stored relative to the root with forward slashes, so the sets of two different
    // roots can be compared directly. Directories are left out, so an empty one goes unnoticed.
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).generic_string());
  }
  return files;
}

TEST(TinyModelFixturesTest, GeneratorReproducesTheCommittedFilesByteForByte) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  // Importing the packages in a throwaway run separates a machine that lacks them, which skips,
  // from a generator that breaks, which fails below.
  if (run_child({kPython, "-c", "import onnx, numpy"}) != 0) GTEST_SKIP() << "python3-onnx is not installed";

  TempDir out;
  ASSERT_EQ(run_child({kPython, std::string(QV_SOURCE_DIR) + "/tools/make_tiny_models.py", "--out",
                       out.path().string()}),
            0);
  const fs::path committed = fixture_path("models");
  const auto generated_files = files_under(out.path());
  // Compares the names in both directions, so a stale committed file fails as well as a missing
  // one. It has to stop the test here, since the loop reads each name from both roots.
  ASSERT_EQ(files_under(committed), generated_files);
  // Equal sets would also match if both were nearly empty; this sets a lower bound.
  EXPECT_GE(generated_files.size(), 10u);
  for (const auto& name : generated_files) {
    // Comparing inside EXPECT_TRUE keeps the raw bytes of a model out of the failure message.
    EXPECT_TRUE(read_file(committed / name) == read_file(out.path() / name))
        << name << " differs from the generator's output; rerun tools/make_tiny_models.py";
  }
}

// The shapes of one folder multiply out to rows times dimension however they are laid out: two
// pictures give 1536 values as {2, 768}, {2, 1, 768} or {1536}. The comparison further down relies
// on that.
struct VariantCase {
  std::string folder;
  std::vector<std::string> outputs;      // in session order
  size_t embedding_output;               // index of the output that holds the embedding
  std::vector<int64_t> image_shape;      // of that output for a batch of two pictures
  std::vector<int64_t> text_shape;       // of that output for one query of 16 ids
};

// What each folder must look like; the embedding itself must equal tiny-768's.
const std::vector<VariantCase> kVariants = {
    {"tiny-768", {"embedding"}, 0, {2, 768}, {1, 768}},
    {"tiny-8", {"embedding"}, 0, {2, 8}, {1, 8}},
    {"variants/two-outputs", {"mean_colour|token_scores", "embedding"}, 1, {2, 768}, {1, 768}},
    {"variants/unnamed-output", {"pooled_output"}, 0, {2, 768}, {1, 768}},
    {"variants/rank3-output", {"embedding"}, 0, {2, 1, 768}, {1, 1, 768}},
    {"variants/flat-output", {"embedding"}, 0, {1536}, {768}},
};

// "a|b": the image encoder's name, then the text encoder's.
std::string pick(const std::string& names, bool text) {
  // For "mean_colour|token_scores" the bar is at index 11: the image encoder gets the 11
  // characters before it, the text encoder what follows. A name without a bar holds for both.
  const auto bar = names.find('|');
  if (bar == std::string::npos) return names;
  return text ? names.substr(bar + 1) : names.substr(0, bar);
}

TEST(TinyModelFixturesTest, EachFolderHoldsTheFilesOfAProfileWithTextAndImage) {
  for (const auto& variant : kVariants) {
    for (const char* name : {"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json",
                             "text_encoder.onnx", "tokenizer.json"}) {
      // An absent path gives false here, just as a directory of that name would.
      EXPECT_TRUE(fs::is_regular_file(fixture_path("models/" + variant.folder) / name)) << variant.folder << "/" << name;
    }
  }
}

TEST(TinyModelFixturesTest, VariantsDifferFromTheBaseModelOnlyInTheirOutputs) {
  const auto base_folder = TinyModelFolder::load(fixture_path("models/tiny-768"));
  auto base_image = TinyModelSession::open(base_folder.path / "image_encoder.onnx");
  auto base_text = TinyModelSession::open(base_folder.path / "text_encoder.onnx");
  ASSERT_TRUE(base_image.ok()) << base_image.error();
  ASSERT_TRUE(base_text.ok()) << base_text.error();
  // One reddish and one bluish picture, so rows returned in the wrong order would not match the
  // reference.
  const std::vector<std::array<int, 3>> pictures = {{250, 20, 20}, {10, 60, 230}};
  auto base_pictures = base_image->run(base_folder.flat_pictures(pictures), base_folder.picture_shape(2));
  const auto base_ids = base_folder.token_ids({"blue", "chair"});
  auto base_query = base_text->run(base_ids, {1, static_cast<int64_t>(base_ids.size())});
  ASSERT_TRUE(base_pictures.ok()) << base_pictures.error();
  ASSERT_TRUE(base_query.ok()) << base_query.error();

  for (const auto& variant : kVariants) {
    SCOPED_TRACE(variant.folder);
    const auto folder = TinyModelFolder::load(fixture_path("models/" + variant.folder));
    auto image = TinyModelSession::open(folder.path / "image_encoder.onnx");
    auto text = TinyModelSession::open(folder.path / "text_encoder.onnx");
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(image->input_names(), std::vector<std::string>{"pixel_values"});
    EXPECT_EQ(text->input_names(), std::vector<std::string>{"input_ids"});

    for (bool is_text : {false, true}) {
      SCOPED_TRACE(is_text ? "text encoder" : "image encoder");
      const auto& session = is_text ? text.value() : image.value();
      std::vector<std::string> expected_names;
      for (const auto& n : variant.outputs) expected_names.push_back(pick(n, is_text));
      EXPECT_EQ(session.output_names(), expected_names);

      const auto ids = folder.token_ids({"blue", "chair"});
      // The element type picks the overload: 64-bit ids for the text encoder, floats for the
      // pictures. The text shape is one row of all the ids.
      auto run = is_text ? session.run(ids, {1, static_cast<int64_t>(ids.size())})
                         : session.run(folder.flat_pictures(pictures), folder.picture_shape(2));
      ASSERT_TRUE(run.ok()) << run.error();
      // Must hold before the next line indexes the outputs by position.
      ASSERT_EQ(run->size(), variant.outputs.size());
      const auto& embedding = run.value()[variant.embedding_output];
      EXPECT_EQ(embedding.shape, is_text ? variant.text_shape : variant.image_shape);

      // Same numbers as the base model, over the base model's first `dim` components
      // of each row (tiny-8 is the same colour space without the zero padding).
      const auto& base = (is_text ? base_query : base_pictures).value()[0].values;
      const size_t rows = is_text ? 1 : 2;
      // Taken from the value count, not the shape, so it works for each layout: 16 / 2 = 8 for
      // tiny-8 pictures, 1536 / 2 = 768 for the flat output.
      const size_t dim = embedding.values.size() / rows;
      ASSERT_EQ(dim, folder.embedding_dim);
      for (size_t r = 0; r < rows; ++r) {
        for (size_t d = 0; d < dim; ++d) {
          // The two sides have different row strides. For tiny-8, row 1, component 3 is value 11
          // here but value 771 in the base, which has 768 per row.
          ASSERT_NEAR(embedding.values[r * dim + d], base[r * 768 + d], 1e-6) << "row " << r << ", component " << d;
        }
      }
    }
  }
}

TEST(TinyModelFixturesTest, TheTinyModelsPadTheirColourScoresWithZeros) {
  const auto folder = TinyModelFolder::load(fixture_path("models/tiny-768"));
  auto image = TinyModelSession::open(folder.path / "image_encoder.onnx");
  ASSERT_TRUE(image.ok()) << image.error();
  auto out = image->run(folder.flat_pictures({{12, 200, 99}}), folder.picture_shape(1));
  ASSERT_TRUE(out.ok()) << out.error();
  const auto& values = out.value()[0].values;
  ASSERT_EQ(values.size(), 768u);
  float colour_sum = 0;
  for (size_t d = 0; d < 8; ++d) colour_sum += values[d];
  EXPECT_NEAR(colour_sum, 1.0f, 1e-5);  // softmax weights
  // The comparison is exact, with no tolerance: the components after the first eight must be true
  // zeros, not merely small.
  EXPECT_TRUE(std::all_of(values.begin() + 8, values.end(), [](float v) { return v == 0.0f; }));
}

TEST(TinyModelFixturesTest, QueriesWithoutColourWordsEncodeToTheZeroVector) {
  const auto folder = TinyModelFolder::load(fixture_path("models/tiny-8"));
  auto text = TinyModelSession::open(folder.path / "text_encoder.onnx");
  ASSERT_TRUE(text.ok()) << text.error();
  // The empty query still sends a full row, the end marker and padding, so the marker and pad
  // tokens must add nothing either.
  const std::vector<std::vector<std::string>> queries = {{}, {"chair"}, {"oak", "table"}, {"unheardof"}};
  for (const auto& words : queries) {
    const auto ids = folder.token_ids(words);
    auto out = text->run(ids, {1, static_cast<int64_t>(ids.size())});
    ASSERT_TRUE(out.ok()) << out.error();
    const auto& values = out.value()[0].values;
    ASSERT_EQ(values.size(), 8u);
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; }))
        << "query of " << words.size() << " words";
  }
  // A plain word beside a colour word changes nothing.
  const auto red = folder.token_ids({"red"});
  const auto red_chair = folder.token_ids({"red", "chair"});
  auto a = text->run(red, {1, static_cast<int64_t>(red.size())});
  auto b = text->run(red_chair, {1, static_cast<int64_t>(red_chair.size())});
  ASSERT_TRUE(a.ok() && b.ok());
  // Exact equality is asked for although the marker sits one place later in the second row; both
  // rows are padded to the same length.
  EXPECT_EQ(a.value()[0].values, b.value()[0].values);
  // Rules out that the two results agree merely because both are zero vectors.
  EXPECT_GT(*std::max_element(a.value()[0].values.begin(), a.value()[0].values.end()), 0.9f);
}

}  // namespace
}  // namespace qv::testing
