// ONNX Runtime sessions, tensors and outputs for the encoders (onnx_session.h).
#include "embedding/onnx_session.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace qv::embedding {
namespace {

// The runtime build we ship records its usage on its own: a log file in the
// temporary folder for every process, a database and a device id under the
// user's cache folder, and a client that can send them away. Nothing of the
// user's leaves the machine, so the recording is switched off before any
// environment exists (the runtime reads the switch when it creates one).
// Setting it while the program loads keeps the write away from threads that
// may be reading the environment.
[[maybe_unused]] const bool runtime_usage_recording_off = ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;

// Takes ownership of `status`: empty when the call succeeded, else its text.
std::string take_status(const OrtApi* api, OrtStatus* status) {
  // The C API reports success as a null status. The message belongs to the status, so it is copied
  // before the release. An empty message is replaced because callers take an empty string to mean
  // success.
  if (status == nullptr) return {};
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return text.empty() ? std::string("unknown ONNX Runtime error") : text;
}

// Release functions are reached through the API table, so this deleter and the next carry the
// table pointer with them.
struct TypeInfoReleaser {
  const OrtApi* api;
  void operator()(OrtTensorTypeAndShapeInfo* p) const { api->ReleaseTensorTypeAndShapeInfo(p); }
};
struct MemoryInfoReleaser {
  const OrtApi* api;
  void operator()(OrtMemoryInfo* p) const { api->ReleaseMemoryInfo(p); }
};

// 0: sessions keep the runtime's default threading.
std::atomic<unsigned> process_thread_limit{0};

// The one environment of the process. Sessions of the runner cache live until
// the process ends, so the environment is never released (a still-reachable
// pointer, not a leak).
struct SharedEnvironment {
  // Stays null when creation fails, and create_onnx_session tests this pointer rather than the
  // error text.
  OrtEnv* env = nullptr;
  std::string error;
};

// The function-local static runs its initialiser once, even when several threads arrive together.
// A failure is kept as well: later calls get the same error, with no second attempt.
const SharedEnvironment& shared_environment(const OrtApi* api) {
  static const SharedEnvironment shared = [api] {
    SharedEnvironment out;
    // Errors only: the worker's standard error goes nowhere and the
    // application's should not fill with the library's warnings.
    out.error = take_status(api, api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "quorvel", &out.env));
    return out;
  }();
  return shared;
}

// Supplies the type names for read_float_tensor's error. A type outside the list shows its number,
// so the undefined type, 0, reads "element type 0".
std::string element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "u16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "i16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "u32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "u64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bf16";
    default: return "element type " + std::to_string(static_cast<int>(type));
  }
}

// The names of a session's inputs or outputs.
enum class Side { kInputs, kOutputs };

// Collects the names in index order. One failing call discards the names gathered so far, so a
// caller gets the full list or an error.
Result<std::vector<std::string>> session_names(const OrtApi* api, OrtSession* session, Side side) {
  OrtAllocator* allocator = nullptr;
  if (auto e = take_status(api, api->GetAllocatorWithDefaultOptions(&allocator)); !e.empty()) return fail(e);
  std::size_t count = 0;
  OrtStatus* counted = side == Side::kInputs ? api->SessionGetInputCount(session, &count)
                                             : api->SessionGetOutputCount(session, &count);
  if (auto e = take_status(api, counted); !e.empty()) return fail(e);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    OrtStatus* got = side == Side::kInputs ? api->SessionGetInputName(session, i, allocator, &name)
                                           : api->SessionGetOutputName(session, i, allocator, &name);
    if (auto e = take_status(api, got); !e.empty()) return fail(e);
    // The runtime allocates each name with the allocator passed in. It is copied into the vector
    // first and then given back to that same allocator.
    names.emplace_back(name);
    take_status(api, api->AllocatorFree(allocator, name));
  }
  return names;
}

// Wraps the caller's memory in a tensor value, so the value holds a pointer into `data` and not a
// copy. `bytes` is a size in bytes, not elements: six floats of shape [2, 3] give 24.
Result<OrtValuePtr> make_tensor(void* data, std::size_t bytes, const std::vector<std::int64_t>& shape,
                                ONNXTensorElementDataType type) {
  QV_TRY(const OrtApi* api, onnx_api());
  OrtMemoryInfo* raw_info = nullptr;
  if (auto e = take_status(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_info));
      !e.empty()) {
    return fail(e);
  }
  // The memory description is needed only while the tensor is created; the owner releases it on
  // both the failing and the successful return.
  std::unique_ptr<OrtMemoryInfo, MemoryInfoReleaser> info(raw_info, MemoryInfoReleaser{api});
  OrtValue* value = nullptr;
  if (auto e = take_status(api, api->CreateTensorWithDataAsOrtValue(info.get(), data, bytes, shape.data(),
                                                                    shape.size(), type, &value));
      !e.empty()) {
    return fail(e);
  }
  return OrtValuePtr(value);
}

}  // namespace

Result<const OrtApi*> onnx_api() {
  // GetApi returns null when the linked library is older than the headers. The static keeps the
  // result, so the lookup happens once per process.
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    return fail("the ONNX Runtime library does not provide API version " + std::to_string(ORT_API_VERSION));
  }
  return api;
}

// These handles are made only after onnx_api has succeeded, and its result is cached, so the
// lookup succeeds again here. unique_ptr does not call the deleter for a null handle.
void OrtHandleReleaser::operator()(OrtSession* p) const {
  if (auto api = onnx_api(); api.ok()) api.value()->ReleaseSession(p);
}
void OrtHandleReleaser::operator()(OrtValue* p) const {
  if (auto api = onnx_api(); api.ok()) api.value()->ReleaseValue(p);
}
void OrtHandleReleaser::operator()(OrtSessionOptions* p) const {
  if (auto api = onnx_api(); api.ok()) api.value()->ReleaseSessionOptions(p);
}

void limit_session_threads(unsigned intra_op_threads) {
  // 0 is the stored mark for "no limit", so a request for 0 is raised to 1 and still counts as a
  // limit. Relaxed order is enough because no other data is published through this value.
  process_thread_limit.store(std::max(1U, intra_op_threads), std::memory_order_relaxed);
}

std::optional<unsigned> session_thread_limit() {
  const unsigned limit = process_thread_limit.load(std::memory_order_relaxed);
  return limit == 0 ? std::nullopt : std::optional<unsigned>(limit);
}

Result<OrtSessionOptionsPtr> make_session_options(std::optional<unsigned> intra_op_threads) {
  QV_TRY(const OrtApi* api, onnx_api());
  OrtSessionOptions* raw_options = nullptr;
  if (auto e = take_status(api, api->CreateSessionOptions(&raw_options)); !e.empty()) return fail(e);
  OrtSessionOptionsPtr options(raw_options);
  // Without a limit none of the setters below run, which leaves the runtime's own threading and
  // spinning in place.
  if (!intra_op_threads) return options;
  // Several workers share the processor: each runs its operators on its own
  // share of the cores, and threads that spin while waiting for work would
  // burn the cores the other workers compute on.
  const int threads = static_cast<int>(std::min<unsigned>(std::max(1U, *intra_op_threads), 1024));
  // The count has been brought into 1..1024, so 0 becomes 1 and 5000 becomes 1024. The lower bound
  // matters because the runtime reads 0 as a request for its default thread count.
  if (auto e = take_status(api, api->SetIntraOpNumThreads(options.get(), threads)); !e.empty()) return fail(e);
  if (auto e = take_status(api, api->SetInterOpNumThreads(options.get(), 1)); !e.empty()) return fail(e);
  // Spinning has no setter of its own here; it is a text entry per thread pool, and "0" turns it
  // off.
  for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
    if (auto e = take_status(api, api->AddSessionConfigEntry(options.get(), key, "0")); !e.empty()) return fail(e);
  }
  return options;
}

// The limit is read at this moment, so a session created before limit_session_threads was called
// keeps the threading it started with.
Result<OrtSessionPtr> create_onnx_session(const std::filesystem::path& model_path) {
  return create_onnx_session(model_path, session_thread_limit());
}

Result<OrtSessionPtr> create_onnx_session(const std::filesystem::path& model_path,
                                          std::optional<unsigned> intra_op_threads) {
  // Failures of the API lookup, the environment and the options share the "session builder"
  // prefix. Only CreateSession's own failure names the model path, which tells a bad setup from a
  // bad file.
  auto api_or = onnx_api();
  if (!api_or.ok()) return fail("failed to create ONNX Runtime session builder: " + api_or.error());
  const OrtApi* api = api_or.value();
  const SharedEnvironment& shared = shared_environment(api);
  if (shared.env == nullptr) return fail("failed to create ONNX Runtime session builder: " + shared.error);
  auto options_or = make_session_options(intra_op_threads);
  if (!options_or.ok()) return fail("failed to create ONNX Runtime session builder: " + options_or.error());
  // Owned here and released on return; the options have to live only until CreateSession has
  // finished.
  const OrtSessionOptionsPtr options = std::move(options_or).value();
  OrtSession* session = nullptr;
  if (auto e = take_status(api, api->CreateSession(shared.env, model_path.c_str(), options.get(), &session));
      !e.empty()) {
    return fail("failed to load ONNX model " + model_path.string() + ": " + e);
  }
  return OrtSessionPtr(session);
}

Result<std::optional<std::string>> session_first_input_name(GuardedSession& session) {
  auto guard = session.mutex.lock();
  // Answers with its own text instead of the side-specific message the mutex was built with. The
  // guard then stays held until the name has been read.
  if (!guard.ok()) return fail("ONNX session lock was poisoned");
  QV_TRY(const OrtApi* api, onnx_api());
  auto names = session_names(api, session.session.get(), Side::kInputs);
  // An unreadable name list is treated like an empty one, so a caller must handle an absent name
  // as well as an error.
  if (!names.ok() || names->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(names->front()));
}

// `data` is not const because the tensor points straight into it. Resizing the vector while the
// value is alive could move the storage and leave the tensor pointing at freed memory.
Result<OrtValuePtr> make_float_tensor(std::vector<float>& data, const std::vector<std::int64_t>& shape) {
  return make_tensor(data.data(), data.size() * sizeof(float), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

Result<OrtValuePtr> make_int64_tensor(std::vector<std::int64_t>& data, const std::vector<std::int64_t>& shape) {
  return make_tensor(data.data(), data.size() * sizeof(std::int64_t), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

Result<OrtValuePtr> run_for_embedding(OrtSession* session, const std::string& input_name, const OrtValue* input) {
  QV_TRY(const OrtApi* api, onnx_api());
  QV_TRY(std::vector<std::string> outputs, session_names(api, session, Side::kOutputs));
  if (outputs.empty()) return fail("the model has no outputs");
  // Only the output that is read is computed; asking for it by name is the
  // same as running all outputs and taking "embedding", else the first.
  std::string wanted = outputs.front();
  // With outputs "tokens" and "embedding" the second is chosen; with "tokens" and "pooled" the
  // first stays.
  for (const std::string& name : outputs) {
    if (name == "embedding") {
      wanted = name;
      break;
    }
  }
  // The arrays hold pointers into `input_name` and `wanted`, so both strings must stay unchanged
  // until Run returns. The two counts of 1 passed to Run match the array lengths.
  const char* input_names[] = {input_name.c_str()};
  const OrtValue* inputs[] = {input};
  const char* output_names[] = {wanted.c_str()};
  // Starting from null asks the runtime to allocate the output itself; the handle returned below
  // then owns it.
  OrtValue* output = nullptr;
  if (auto e = take_status(api, api->Run(session, nullptr, input_names, inputs, 1, output_names, 1, &output));
      !e.empty()) {
    // No owner has taken the value yet, so one left behind by a failed run is released by hand.
    if (output != nullptr) api->ReleaseValue(output);
    return fail(e);
  }
  // Keeps a null handle from being returned as a success.
  if (output == nullptr) return fail("the run produced no output");
  return OrtValuePtr(output);
}

// Checks the kind and element type before touching the data, then copies shape and values out, so
// the result does not depend on `output` staying alive.
Result<FloatTensor> read_float_tensor(const OrtValue* output) {
  const std::string prefix = "failed to read embedding tensor: ";
  auto api_or = onnx_api();
  if (!api_or.ok()) return fail(prefix + api_or.error());
  const OrtApi* api = api_or.value();
  int is_tensor = 0;
  if (auto e = take_status(api, api->IsTensor(output, &is_tensor)); !e.empty()) return fail(prefix + e);
  if (is_tensor == 0) return fail(prefix + "the output is not a tensor");
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto e = take_status(api, api->GetTensorTypeAndShape(output, &raw_info)); !e.empty()) return fail(prefix + e);
  std::unique_ptr<OrtTensorTypeAndShapeInfo, TypeInfoReleaser> info(raw_info, TypeInfoReleaser{api});
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto e = take_status(api, api->GetTensorElementType(info.get(), &type)); !e.empty()) return fail(prefix + e);
  // Nothing is converted: a half-precision output fails with "expected a tensor of f32, found a
  // tensor of f16". Reading its bytes as floats would give wrong numbers and run past the buffer.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return fail(prefix + "expected a tensor of f32, found a tensor of " + element_type_name(type));
  }
  // The rank is fetched first because GetDimensions fills a buffer the caller has already sized.
  std::size_t rank = 0;
  if (auto e = take_status(api, api->GetDimensionsCount(info.get(), &rank)); !e.empty()) return fail(prefix + e);
  FloatTensor out;
  out.shape.resize(rank);
  if (auto e = take_status(api, api->GetDimensions(info.get(), out.shape.data(), rank)); !e.empty()) {
    return fail(prefix + e);
  }
  std::size_t count = 0;
  if (auto e = take_status(api, api->GetTensorShapeElementCount(info.get(), &count)); !e.empty()) {
    return fail(prefix + e);
  }
  // A tensor with a zero dimension, such as [0, 768], is not an error here: its shape is kept and
  // `values` stays empty.
  if (count > 0) {
    const float* data = nullptr;
    if (auto e = take_status(api, api->GetTensorData(output, reinterpret_cast<const void**>(&data))); !e.empty()) {
      return fail(prefix + e);
    }
    // `data` points into memory owned by the output value, hence the copy. `count` is in elements,
    // as the pointer arithmetic needs.
    out.values.assign(data, data + count);
  }
  return out;
}

// Drops the shape, so a caller that must check the dimensions needs read_float_tensor instead.
Result<std::vector<float>> read_embedding_tensor(const OrtValue* output) {
  QV_TRY(FloatTensor tensor, read_float_tensor(output));
  return std::move(tensor.values);
}

std::string format_shape(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

Result<std::vector<std::vector<float>>> split_embedding_batch(const FloatTensor& output, std::size_t n) {
  const std::size_t total = output.values.size();
  const std::string shape = format_shape(output.shape);
  // Testing n first keeps the remainder from dividing by zero. For n = 2, 1536 values pass and
  // 1537 are refused.
  if (n == 0 || total % n != 0) {
    return fail("embedding batch output shape mismatch: shape " + shape + ", values " + std::to_string(total) +
                ", batch " + std::to_string(n));
  }
  // The starting guess, which stands when the shape does not describe the batch: a flat [1536]
  // with n = 2 gives rows of 768.
  std::size_t row = total / n;
  // The sign is checked before the cast, since a negative dimension would turn into a huge
  // unsigned number.
  if (output.shape.size() >= 2 && output.shape.front() >= 0 &&
      static_cast<std::uint64_t>(output.shape.front()) == n) {
    std::uint64_t product = 1;
    bool usable = true;
    for (std::size_t i = 1; i < output.shape.size() && usable; ++i) {
      const std::int64_t dim = output.shape[i];
      // A dimension below 1 is caught first, which also keeps zero out of the division. The
      // division then tests for overflow before multiplying, as the product itself would wrap
      // silently.
      if (dim < 1 || product > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(dim)) {
        usable = false;
      } else {
        product *= static_cast<std::uint64_t>(dim);
      }
    }
    // An unusable product leaves total / n in place. For [2, 3, 4] with n = 2 the product is 12,
    // the same as 24 / 2.
    if (usable && product <= std::numeric_limits<std::size_t>::max()) row = static_cast<std::size_t>(product);
  }
  // Zero values pass the remainder test above, since 0 % n is 0, and are stopped here. Shape [2,
  // 0] takes this path.
  if (row == 0) return fail("embedding batch output is empty: shape " + shape + ", batch " + std::to_string(n));
  // Comparing row with total / n first rules out overflow in n * row. Shape [2, 5] with 6 values
  // fails here, as 5 is more than 3.
  if (row > total / n || n * row != total) {
    return fail("embedding batch output size mismatch: shape " + shape + ", values " + std::to_string(total) +
                ", batch " + std::to_string(n) + ", embedding dim " + std::to_string(row));
  }
  std::vector<std::vector<float>> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Row i starts at i * row. Because n * row equals total, the last row ends exactly at the end
    // of the values.
    const auto first = output.values.begin() + static_cast<std::ptrdiff_t>(i * row);
    rows.emplace_back(first, first + static_cast<std::ptrdiff_t>(row));
  }
  return rows;
}

// The rows are copies made from the intermediate tensor, so they remain valid after `output` is
// released.
Result<std::vector<std::vector<float>>> read_embedding_batch(const OrtValue* output, std::size_t n) {
  QV_TRY(FloatTensor tensor, read_float_tensor(output));
  return split_embedding_batch(tensor, n);
}

}  // namespace qv::embedding
