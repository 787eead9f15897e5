// The ONNX runner's three operations (onnx_runner.h). Exceptions stop here:
// an allocation failure inside an encoding becomes that call's error text.
#include "embedding/onnx_runner.h"

#include <exception>

#include "embedding/image_encoding.h"
#include "embedding/text_encoding.h"

namespace qv::embedding {
namespace {

std::string exception_text(const std::exception& e) { return std::string("embedding failed: ") + e.what(); }

}  // namespace

Result<EmbeddingOutput> OnnxEmbeddingRunner::encode_image(const std::string& path) {
  try {
    return encode_single_image(parts_, path);
  } catch (const std::exception& e) {
    return fail(exception_text(e));
  }
}

std::vector<Result<EmbeddingOutput>> OnnxEmbeddingRunner::encode_images(const std::vector<std::string>& paths) {
  try {
    return encode_image_batch(parts_, paths);
  } catch (const std::exception& e) {
    // Still one entry per path.
    return std::vector<Result<EmbeddingOutput>>(paths.size(), Result<EmbeddingOutput>(fail(exception_text(e))));
  }
}

Result<EmbeddingOutput> OnnxEmbeddingRunner::encode_text(const std::string& text) {
  try {
    return encode_text_query(parts_, text);
  } catch (const std::exception& e) {
    return fail(exception_text(e));
  }
}

void OnnxEmbeddingRunner::TEST_poison_session_locks() {
  if (parts_.image_session) parts_.image_session->mutex.mark_poisoned();
  if (parts_.text_session) parts_.text_session->mutex.mark_poisoned();
}

}  // namespace qv::embedding
