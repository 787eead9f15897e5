// Batch and single-image encoding with the image session (image_encoding.h).
#include "embedding/image_encoding.h"

#include <cstdint>

#include "embedding/image_preprocess.h"
#include "embedding/normalize.h"
#include "embedding/onnx_runner.h"

namespace qv::embedding {
namespace {

// Turns a list of image paths into one result per path. Pictures that preprocess well are packed
// back to back in one float buffer, and a list of their original positions leads each row of the
// run back to its slot. The batch run and the single retry share one routine for the tensor, the
// lock, the run and the normalising, and differ there only in how the output is read. A slot that
// holds a preprocessing error is not retried.
constexpr const char* kNoImageSession = "image encoder is not available for this profile";
constexpr const char* kNoImageInput = "image encoder has no input";

// How the output of a run is cut into embeddings.
enum class OutputReading {
  kBatchRows,  // read_embedding_batch into n rows (the batch run)
  kWhole,      // read_embedding_tensor, all values as one embedding (the single retry)
};

// Makes the tensor over `pixels`, then, under the image session's mutex, runs
// it and normalises every embedding it gives; the mutex is released on return.
Result<std::vector<EmbeddingOutput>> run_pictures(const OnnxRunnerParts& runner, std::vector<float>& pixels,
                                                  std::size_t count, OutputReading reading) {
  // The shape must match the buffer: two pictures at 224 x 224 give {2, 3, 224, 224}, which needs
  // 301056 floats in `pixels`.
  const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(count), 3,
                                           static_cast<std::int64_t>(runner.preprocess.height),
                                           static_cast<std::int64_t>(runner.preprocess.width)};
  auto tensor = make_float_tensor(pixels, shape);
  if (!tensor.ok()) return fail("failed to create image tensor: " + tensor.error());

  auto guard = runner.image_session->mutex.lock();
  if (!guard.ok()) return fail(kImageEncoderLockPoisoned);
  auto output = run_for_embedding(runner.image_session->session.get(), *runner.image_input_name, tensor->get());
  if (!output.ok()) return fail("image encoder inference failed: " + output.error());

  std::vector<std::vector<float>> rows;
  if (reading == OutputReading::kBatchRows) {
    QV_TRY(auto split, read_embedding_batch(output->get(), count));
    rows = std::move(split);
  } else {
    QV_TRY(std::vector<float> values, read_embedding_tensor(output->get()));
    rows.push_back(std::move(values));
  }
  std::vector<EmbeddingOutput> embeddings;
  embeddings.reserve(rows.size());
  for (std::vector<float>& row : rows) {
    // One row that cannot be normalised fails the whole call, rows already done included, which
    // sends a batch to the retries.
    QV_TRY(EmbeddingOutput embedding, normalize_embedding(runner.identity, std::move(row)));
    embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

Result<std::vector<EmbeddingOutput>> encode_preprocessed_batch(const OnnxRunnerParts& runner,
                                                               std::vector<float>& pixels, std::size_t count) {
  // run_pictures dereferences the session and the input name unchecked, so both of its callers
  // must test them first.
  if (!runner.image_session) return fail(kNoImageSession);
  if (!runner.image_input_name) return fail(kNoImageInput);
  return run_pictures(runner, pixels, count, OutputReading::kBatchRows);
}

Result<EmbeddingOutput> encode_alone(const OnnxRunnerParts& runner, const std::string& path) {
  if (!runner.image_session) return fail(kNoImageSession);
  if (!runner.image_input_name) return fail(kNoImageInput);
  // The file is read and decoded afresh, so an error here can differ from the first pass, where
  // this same path succeeded.
  QV_TRY(std::vector<float> pixels, preprocess_image(path, runner.preprocess, runner.decode_budget.get()));
  QV_TRY(std::vector<EmbeddingOutput> embeddings, run_pictures(runner, pixels, 1, OutputReading::kWhole));
  // front() is valid because a kWhole run that succeeds pushes exactly one row.
  return std::move(embeddings.front());
}

}  // namespace

std::vector<Result<EmbeddingOutput>> encode_image_batch(const OnnxRunnerParts& runner,
                                                        const std::vector<std::string>& paths) {
  std::vector<ImageSlot> slots(paths.size());
  std::vector<float> pixels;
  // This is an upper bound, since failed pictures add nothing; it spares the buffer from regrowing
  // while pictures are appended.
  pixels.reserve(paths.size() * 3 * std::size_t{runner.preprocess.width} * runner.preprocess.height);
  std::vector<std::size_t> good;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto values = preprocess_image(paths[i], runner.preprocess, runner.decode_budget.get());
    if (!values.ok()) {
      slots[i].emplace(std::move(values).take_error());
      continue;
    }
    pixels.insert(pixels.end(), values->begin(), values->end());
    // Row k of the batch belongs to path good[k]: if the second of three paths fails, good is {0,
    // 2} and row 1 fills slot 2.
    good.push_back(i);
  }

  if (!good.empty()) {
    auto batch = encode_preprocessed_batch(runner, pixels, good.size());
    if (batch.ok()) {
      for (std::size_t k = 0; k < good.size(); ++k) slots[good[k]].emplace(std::move(batch.value()[k]));
    } else {
      // The batch's own failure is not reported: each picture's retry says
      // what is wrong with it, so one bad picture cannot fail the others.
      for (std::size_t position : good) slots[position].emplace(encode_alone(runner, paths[position]));
    }
  }
  return collect_image_batch_results(std::move(slots));
}

Result<EmbeddingOutput> encode_single_image(const OnnxRunnerParts& runner, const std::string& path) {
  // A single picture also takes the batch route first, so a failed run costs a second
  // preprocessing and the error returned is the retry's.
  std::vector<Result<EmbeddingOutput>> answers = encode_image_batch(runner, {path});
  if (answers.empty()) return fail("image encoder returned no output");
  return std::move(answers.front());
}

std::vector<Result<EmbeddingOutput>> collect_image_batch_results(std::vector<ImageSlot> slots) {
  std::vector<Result<EmbeddingOutput>> answers;
  answers.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) {
      answers.push_back(std::move(*slots[i]));
    } else {
      answers.emplace_back(fail("image encoder returned no output for item " + std::to_string(i)));
    }
  }
  return answers;
}

}  // namespace qv::embedding
