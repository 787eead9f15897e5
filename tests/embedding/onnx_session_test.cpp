// Splitting a batch output into rows, the shape text of its messages, and the
// session helpers on a real tiny model.
#include "embedding/onnx_session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <numeric>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::embedding {
namespace {

FloatTensor tensor(std::vector<std::int64_t> shape, std::size_t count) {
  FloatTensor t;
  t.shape = std::move(shape);
  t.values.resize(count);
  std::iota(t.values.begin(), t.values.end(), 0.0F);
  return t;
}

TEST(SplitEmbeddingBatchTest, CutsEveryLayoutIntoEqualRows) {
  struct Case {
    FloatTensor output;
    std::size_t n;
    std::size_t row;
  };
  const std::vector<Case> cases = {
      {tensor({2, 768}, 1536), 2, 768},
      {tensor({2, 1, 768}, 1536), 2, 768},
      {tensor({1536}, 1536), 2, 768},
      {tensor({3, 2}, 6), 2, 3},        // first dimension is not n: total / n
      {tensor({1, 64, 8}, 512), 1, 512},
  };
  for (const Case& c : cases) {
    auto rows = split_embedding_batch(c.output, c.n);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(rows.value()[i].size(), c.row);
      EXPECT_EQ(rows.value()[i].front(), static_cast<float>(i * c.row));
      EXPECT_EQ(rows.value()[i].back(), static_cast<float>((i + 1) * c.row - 1));
    }
  }
}

TEST(SplitEmbeddingBatchTest, ReportsShapesThatDoNotDivideIntoRows) {
  struct Case {
    FloatTensor output;
    std::size_t n;
    std::string error;
  };
  const std::vector<Case> cases = {
      {tensor({1000}, 1000), 3, "embedding batch output shape mismatch: shape [1000], values 1000, batch 3"},
      {tensor({0}, 0), 2, "embedding batch output is empty: shape [0], batch 2"},
      {tensor({2, 0}, 0), 2, "embedding batch output is empty: shape [2, 0], batch 2"},
      // A shape that disagrees with its values (never made by a real run).
      {tensor({2, 5}, 6), 2,
       "embedding batch output size mismatch: shape [2, 5], values 6, batch 2, embedding dim 5"},
  };
  for (const Case& c : cases) {
    auto rows = split_embedding_batch(c.output, c.n);
    ASSERT_FALSE(rows.ok()) << c.error;
    EXPECT_EQ(rows.error(), c.error);
  }
}

TEST(OnnxSessionTest, FormatsShapesInBracketsWithCommaAndBlank) {
  EXPECT_EQ(format_shape({2, 768}), "[2, 768]");
  EXPECT_EQ(format_shape({1000}), "[1000]");
  EXPECT_EQ(format_shape({}), "[]");
}

TEST(OnnxSessionTest, CreatesSessionsAndNamesTheirFirstInput) {
  auto session = create_onnx_session(testing::fixture_path("models/tiny-768/text_encoder.onnx"));
  ASSERT_TRUE(session.ok()) << session.error();
  GuardedSession guarded(std::move(session).value(), "text encoder lock was poisoned");
  auto name = session_first_input_name(guarded);
  ASSERT_TRUE(name.ok()) << name.error();
  EXPECT_EQ(name.value(), std::optional<std::string>("input_ids"));

  guarded.mutex.mark_poisoned();
  auto poisoned = session_first_input_name(guarded);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "ONNX session lock was poisoned");
}

// The runtime build records its usage on its own unless told not to: a log
// in the temporary folder named after the process, and a database under the
// user's cache folder. Creating sessions must leave neither.
TEST(OnnxSessionTest, CreatingSessionsLeavesNoUsageRecordsOfTheRuntime) {
  testing::TempDir home;
  const char* own_home = std::getenv("HOME");
  const std::string kept_home = own_home != nullptr ? own_home : "";
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  auto text = create_onnx_session(testing::fixture_path("models/tiny-768/text_encoder.onnx"));
  auto image = create_onnx_session(testing::fixture_path("models/tiny-768/image_encoder.onnx"));
  if (own_home != nullptr) {
    ::setenv("HOME", kept_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(text.ok()) << text.error();
  ASSERT_TRUE(image.ok()) << image.error();

  const std::filesystem::path process_log = "/tmp/mat-debug-" + std::to_string(::getpid()) + ".log";
  EXPECT_FALSE(std::filesystem::exists(process_log)) << process_log;
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".cache")) << "the runtime wrote under the user's cache folder";
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

std::optional<std::string> config_entry(const OrtSessionOptions* options, const char* key) {
  const OrtApi* api = onnx_api().value();
  int has = 0;
  OrtStatus* status = api->HasSessionConfigEntry(options, key, &has);
  if (status != nullptr) {
    api->ReleaseStatus(status);
    return std::nullopt;
  }
  if (has == 0) return std::nullopt;
  char value[16] = {};
  std::size_t size = sizeof(value);
  status = api->GetSessionConfigEntry(options, key, value, &size);
  if (status != nullptr) {
    api->ReleaseStatus(status);
    return std::nullopt;
  }
  return std::string(value);
}

TEST(OnnxSessionTest, ALimitedShareTurnsSpinningOffAndDefaultsLeaveItAlone) {
  auto limited = make_session_options(2U);
  ASSERT_TRUE(limited.ok()) << limited.error();
  EXPECT_EQ(config_entry(limited->get(), "session.intra_op.allow_spinning"), std::optional<std::string>("0"));
  EXPECT_EQ(config_entry(limited->get(), "session.inter_op.allow_spinning"), std::optional<std::string>("0"));

  auto defaults = make_session_options(std::nullopt);
  ASSERT_TRUE(defaults.ok()) << defaults.error();
  EXPECT_EQ(config_entry(defaults->get(), "session.intra_op.allow_spinning"), std::nullopt);
}

// A session straight from the runtime with its default options, bypassing
// make_session_options: the pool the runtime itself makes on this machine.
Result<OrtSessionPtr> session_with_the_runtimes_defaults(const std::filesystem::path& model) {
  QV_TRY(const OrtApi* api, onnx_api());
  auto failed = [api](OrtStatus* status) -> std::optional<std::string> {
    if (status == nullptr) return std::nullopt;
    std::string text = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return text;
  };
  // The process has one environment; this counts it once more.
  OrtEnv* env = nullptr;
  if (auto e = failed(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "test", &env))) return fail(*e);
  OrtSessionOptions* options = nullptr;
  std::optional<std::string> error = failed(api->CreateSessionOptions(&options));
  OrtSession* session = nullptr;
  if (!error) error = failed(api->CreateSession(env, model.c_str(), options, &session));
  if (options != nullptr) api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
  if (error) return fail(*error);
  return OrtSessionPtr(session);
}

// Threads a session adds to the process once it has run: none beyond its
// share (the calling thread counts as one of them), and a wider share adds
// all of them whatever the machine. Without a share the session keeps the
// runtime's default pool, which depends on the machine; the test measures
// that pool and says so where a share cannot be told from it.
TEST(OnnxSessionTest, ASessionRunsOnItsShareOfThreads) {
  const auto model = testing::fixture_path("models/tiny-768/text_encoder.onnx");
  auto threads_added = [&](const std::function<Result<OrtSessionPtr>()>& make) -> long {
    const std::size_t before = threads_of_this_process();
    auto session = make();
    EXPECT_TRUE(session.ok()) << session.error();
    if (!session.ok()) return -1;
    GuardedSession guarded(std::move(session).value(), "text encoder lock was poisoned");
    auto input = session_first_input_name(guarded);
    EXPECT_TRUE(input.ok() && input->has_value());
    std::vector<std::int64_t> ids(16, 1);
    auto tensor = make_int64_tensor(ids, {1, 16});
    EXPECT_TRUE(tensor.ok()) << tensor.error();
    if (!input.ok() || !input->has_value() || !tensor.ok()) return -1;
    auto ran = run_for_embedding(guarded.session.get(), **input, tensor->get());
    EXPECT_TRUE(ran.ok()) << ran.error();
    return static_cast<long>(threads_of_this_process()) - static_cast<long>(before);
  };
  auto with_share = [&](std::optional<unsigned> share) {
    return threads_added([&] { return create_onnx_session(model, share); });
  };
  EXPECT_EQ(with_share(1U), 0);
  EXPECT_LE(with_share(2U), 1);

  const long by_the_runtime = threads_added([&] { return session_with_the_runtimes_defaults(model); });
  ASSERT_GE(by_the_runtime, 0);
  std::cout << "[ info ] the runtime's default pool adds " << by_the_runtime << " threads on this machine\n";
  // A share of its own size, unlike the default pool's on any machine: the
  // share, not the machine, decides these threads.
  const unsigned wide = by_the_runtime == 3 ? 5U : 4U;
  EXPECT_EQ(with_share(wide), static_cast<long>(wide) - 1) << "share " << wide;

  EXPECT_EQ(with_share(std::nullopt), by_the_runtime);
  if (by_the_runtime <= 1) {
    GTEST_SKIP() << "the runtime's default pool adds " << by_the_runtime
                 << " threads on this machine, as a share of 1 or 2 may: the default cannot be told from them here";
  }
}

TEST(OnnxSessionTest, ModelFilesThatAreNotModelsFailWithTheirPath) {
  testing::TempDir dir;
  const auto bad = dir / "image_encoder.onnx";
  testing::write_file(bad, "not an onnx model");
  auto session = create_onnx_session(bad);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().rfind("failed to load ONNX model " + bad.string() + ": ", 0), 0u) << session.error();
  EXPECT_GT(session.error().size(), ("failed to load ONNX model " + bad.string() + ": ").size());
}

TEST(OnnxSessionTest, ReadingAnIntegerTensorAsAnEmbeddingFails) {
  std::vector<std::int64_t> ids = {1, 2, 3};
  auto value = make_int64_tensor(ids, {1, 3});
  ASSERT_TRUE(value.ok()) << value.error();
  auto read = read_embedding_tensor(value->get());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "failed to read embedding tensor: expected a tensor of f32, found a tensor of i64");

  std::vector<float> floats = {1, 2, 3, 4, 5, 6};
  auto float_value = make_float_tensor(floats, {2, 3});
  ASSERT_TRUE(float_value.ok()) << float_value.error();
  auto rows = read_embedding_batch(float_value->get(), 2);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows.value()[1], (std::vector<float>{4, 5, 6}));
}

}  // namespace
}  // namespace qv::embedding
