// Test-only access to the tiny colour models under tests/fixtures/models: runs an
// encoder straight through ONNX Runtime's C API and builds its inputs (flat
// pictures preprocessed with the folder's settings, token ids of whole words),
// so the fixture and smoke tests check the files without the runner under test.
// Header-only; shared by the embedding tests that include it.
#pragma once

#include <onnxruntime_c_api.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qv::testing {

// The C API table of the linked ONNX Runtime, or null when the library does
// not offer the API version these headers describe.
inline const OrtApi* ort_api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return api;
}

// Takes ownership of an OrtStatus and turns it into an error text (empty when
// the call succeeded).
inline std::string ort_error(OrtStatus* status) {
  if (status == nullptr) return {};
  std::string message = ort_api()->GetErrorMessage(status);
  ort_api()->ReleaseStatus(status);
  return message.empty() ? "unknown ONNX Runtime error" : message;
}

struct OrtReleaser {
  void operator()(OrtEnv* p) const { ort_api()->ReleaseEnv(p); }
  void operator()(OrtSessionOptions* p) const { ort_api()->ReleaseSessionOptions(p); }
  void operator()(OrtSession* p) const { ort_api()->ReleaseSession(p); }
  void operator()(OrtValue* p) const { ort_api()->ReleaseValue(p); }
  void operator()(OrtMemoryInfo* p) const { ort_api()->ReleaseMemoryInfo(p); }
  void operator()(OrtTensorTypeAndShapeInfo* p) const { ort_api()->ReleaseTensorTypeAndShapeInfo(p); }
};
template <typename T>
using OrtPtr = std::unique_ptr<T, OrtReleaser>;

// One output of a run: its shape and, for 32-bit float tensors, its values.
struct TensorOutput {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// One encoder session with ONNX Runtime's default options. Not thread-safe.
class TinyModelSession {
 public:
  static Result<TinyModelSession> open(const std::filesystem::path& model) {
    const OrtApi* api = ort_api();
    if (api == nullptr) return fail("ONNX Runtime API version " + std::to_string(ORT_API_VERSION) + " missing");
    TinyModelSession session;
    OrtSessionOptions* options = nullptr;
    if (auto e = ort_error(api->CreateSessionOptions(&options)); !e.empty()) return fail(e);
    OrtPtr<OrtSessionOptions> owned_options(options);
    OrtSession* raw = nullptr;
    if (auto e = ort_error(api->CreateSession(env(), model.c_str(), options, &raw)); !e.empty()) {
      return fail("failed to load " + model.string() + ": " + e);
    }
    session.session_.reset(raw);
    return session;
  }

  std::vector<std::string> input_names() const { return names(/*inputs=*/true); }
  std::vector<std::string> output_names() const { return names(/*inputs=*/false); }

  // Runs with one tensor bound to the first input; returns every output.
  Result<std::vector<TensorOutput>> run(const std::vector<float>& values, const std::vector<int64_t>& shape) const {
    return run_typed(const_cast<float*>(values.data()), values.size() * sizeof(float), shape,
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  }
  Result<std::vector<TensorOutput>> run(const std::vector<int64_t>& values, const std::vector<int64_t>& shape) const {
    return run_typed(const_cast<int64_t*>(values.data()), values.size() * sizeof(int64_t), shape,
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  }

 private:
  static OrtEnv* env() {
    static OrtPtr<OrtEnv> shared = [] {
      OrtEnv* raw = nullptr;
      ort_error(ort_api()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quorvel-tests", &raw));
      return OrtPtr<OrtEnv>(raw);
    }();
    return shared.get();
  }

  std::vector<std::string> names(bool inputs) const {
    const OrtApi* api = ort_api();
    OrtAllocator* allocator = nullptr;
    std::vector<std::string> result;
    if (!ort_error(api->GetAllocatorWithDefaultOptions(&allocator)).empty()) return result;
    size_t count = 0;
    auto counted = inputs ? api->SessionGetInputCount(session_.get(), &count)
                          : api->SessionGetOutputCount(session_.get(), &count);
    if (!ort_error(counted).empty()) return result;
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      auto got = inputs ? api->SessionGetInputName(session_.get(), i, allocator, &name)
                        : api->SessionGetOutputName(session_.get(), i, allocator, &name);
      if (!ort_error(got).empty()) return {};
      result.emplace_back(name);
      ort_error(api->AllocatorFree(allocator, name));
    }
    return result;
  }

  Result<std::vector<TensorOutput>> run_typed(void* data, size_t bytes, const std::vector<int64_t>& shape,
                                              ONNXTensorElementDataType type) const {
    const OrtApi* api = ort_api();
    OrtMemoryInfo* info_raw = nullptr;
    if (auto e = ort_error(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info_raw)); !e.empty()) {
      return fail(e);
    }
    OrtPtr<OrtMemoryInfo> info(info_raw);
    OrtValue* input_raw = nullptr;
    if (auto e = ort_error(api->CreateTensorWithDataAsOrtValue(info.get(), data, bytes, shape.data(), shape.size(),
                                                               type, &input_raw));
        !e.empty()) {
      return fail(e);
    }
    OrtPtr<OrtValue> input(input_raw);

    const auto inputs = input_names();
    const auto outputs = output_names();
    if (inputs.empty() || outputs.empty()) return fail("model has no inputs or no outputs");
    const char* input_name = inputs[0].c_str();
    std::vector<const char*> output_ptrs;
    for (const auto& name : outputs) output_ptrs.push_back(name.c_str());
    std::vector<OrtValue*> raw_outputs(outputs.size(), nullptr);
    const OrtValue* input_values[] = {input.get()};
    std::string run_error = ort_error(api->Run(session_.get(), nullptr, &input_name, input_values, 1,
                                               output_ptrs.data(), output_ptrs.size(), raw_outputs.data()));
    std::vector<OrtPtr<OrtValue>> owned;
    for (OrtValue* v : raw_outputs) owned.emplace_back(v);
    if (!run_error.empty()) return fail(run_error);

    std::vector<TensorOutput> result;
    for (size_t i = 0; i < owned.size(); ++i) {
      TensorOutput out;
      out.name = outputs[i];
      OrtTensorTypeAndShapeInfo* shape_raw = nullptr;
      if (auto e = ort_error(api->GetTensorTypeAndShape(owned[i].get(), &shape_raw)); !e.empty()) return fail(e);
      OrtPtr<OrtTensorTypeAndShapeInfo> shape_info(shape_raw);
      size_t rank = 0;
      size_t count = 0;
      ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      ort_error(api->GetDimensionsCount(shape_info.get(), &rank));
      out.shape.resize(rank);
      ort_error(api->GetDimensions(shape_info.get(), out.shape.data(), rank));
      ort_error(api->GetTensorShapeElementCount(shape_info.get(), &count));
      ort_error(api->GetTensorElementType(shape_info.get(), &element));
      if (element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        float* values = nullptr;
        if (auto e = ort_error(api->GetTensorMutableData(owned[i].get(), reinterpret_cast<void**>(&values)));
            !e.empty()) {
          return fail(e);
        }
        out.values.assign(values, values + count);
      }
      result.push_back(std::move(out));
    }
    return result;
  }

  OrtPtr<OrtSession> session_;
};

// What a test needs to know about one tiny model folder, read from its files.
struct TinyModelFolder {
  std::filesystem::path path;
  uint32_t width = 0;
  uint32_t height = 0;
  float mean[3] = {};
  float std[3] = {};
  float rescale = 0;
  size_t max_length = 0;
  size_t embedding_dim = 0;
  std::map<std::string, int64_t> vocab;

  static TinyModelFolder load(const std::filesystem::path& folder) {
    auto read_json = [](const std::filesystem::path& file) {
      std::ifstream in(file);
      return nlohmann::json::parse(in);
    };
    TinyModelFolder result;
    result.path = folder;
    const auto pre = read_json(folder / "preprocessor_config.json");
    result.width = pre.at("size").at("width").get<uint32_t>();
    result.height = pre.at("size").at("height").get<uint32_t>();
    for (int c = 0; c < 3; ++c) {
      result.mean[c] = pre.at("image_mean").at(c).get<float>();
      result.std[c] = pre.at("image_std").at(c).get<float>();
    }
    result.rescale = pre.at("rescale_factor").get<float>();
    const auto manifest = read_json(folder / "model_manifest.json");
    result.max_length = manifest.at("text_encoder").at("max_length").get<size_t>();
    result.embedding_dim = manifest.at("embedding_dim").get<size_t>();
    const auto tokenizer = read_json(folder / "tokenizer.json");
    for (const auto& [word, id] : tokenizer.at("model").at("vocab").items()) result.vocab[word] = id.get<int64_t>();
    return result;
  }

  // `count` flat pictures of the given 8-bit colours, resized (a no-op for a
  // flat picture) and normalised as the runner does: (v * s - mean) / std in
  // 32-bit floats, planar, laid one after another.
  std::vector<float> flat_pictures(const std::vector<std::array<int, 3>>& colours) const {
    const size_t plane = static_cast<size_t>(width) * height;
    std::vector<float> values;
    values.reserve(colours.size() * 3 * plane);
    for (const auto& rgb : colours) {
      for (int c = 0; c < 3; ++c) {
        const float v = (static_cast<float>(rgb[c]) * rescale - mean[c]) / std[c];
        values.insert(values.end(), plane, v);
      }
    }
    return values;
  }

  std::vector<int64_t> picture_shape(size_t count) const {
    return {static_cast<int64_t>(count), 3, static_cast<int64_t>(height), static_cast<int64_t>(width)};
  }

  // The ids the tokenizer definition prescribes for whitespace-separated,
  // lower-case words: each word's id ("<unk>" when unknown), then "</s>",
  // then "<pad>" up to max_length.
  std::vector<int64_t> token_ids(const std::vector<std::string>& words) const {
    std::vector<int64_t> ids;
    for (const auto& word : words) {
      auto it = vocab.find(word);
      ids.push_back(it == vocab.end() ? vocab.at("<unk>") : it->second);
    }
    ids.push_back(vocab.at("</s>"));
    ids.resize(max_length, vocab.at("<pad>"));
    return ids;
  }
};

inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  return (na == 0 || nb == 0) ? 0.0 : dot / std::sqrt(na * nb);
}

}  // namespace qv::testing
