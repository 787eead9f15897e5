// The thin layer of the embedding runner over ONNX Runtime's C API: the one
// process-wide environment, owning handles for sessions and values, session
// creation with the default options, first-input names, a run with exactly
// one input, and the reading of an output as 32-bit floats (whole, or split
// into the rows of a batch). The image and text encoders build on it.
//
// Every session is created with no execution provider, so it runs on the CPU
// provider. By default it keeps the library's own thread pool (one intra-op
// thread per core, spinning briefly after each run); an embedding worker, one
// of several sharing the processor, limits its sessions to its share of the
// cores with no spinning (limit_session_threads).
//
// Thread safety: the environment is created once, on first use, from any
// thread. A GuardedSession's mutex is taken for one inference run; ONNX
// Runtime's own Run is thread-safe, the mutex keeps the encoders' rule that
// one run at a time uses a session and lets a failed holder poison it.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/sync.h"

namespace qv::embedding {

// The C API table, or an error when the linked library lacks this API
// version.
Result<const OrtApi*> onnx_api();

struct OrtHandleReleaser {
  void operator()(OrtSession* p) const;
  void operator()(OrtValue* p) const;
  void operator()(OrtSessionOptions* p) const;
};
using OrtSessionPtr = std::unique_ptr<OrtSession, OrtHandleReleaser>;
using OrtValuePtr = std::unique_ptr<OrtValue, OrtHandleReleaser>;
using OrtSessionOptionsPtr = std::unique_ptr<OrtSessionOptions, OrtHandleReleaser>;

// One session behind its own mutex. `lock_poisoned_message` is what taking
// the poisoned mutex answers ("image encoder lock was poisoned", "text
// encoder lock was poisoned").
struct GuardedSession {
  GuardedSession(OrtSessionPtr owned, std::string lock_poisoned_message)
      : mutex(std::move(lock_poisoned_message)), session(std::move(owned)) {}

  PoisonableMutex mutex;
  OrtSessionPtr session;  // fixed after construction; used under `mutex`
};

// Makes every session this process creates from now on run its operators on
// `intra_op_threads` threads (at least 1), one operator at a time, with no
// thread spinning while it waits for work. Called once, before the first
// session, by a process that shares the processor with others like it.
void limit_session_threads(unsigned intra_op_threads);
// The limit set by limit_session_threads; nullopt: the runtime's defaults.
std::optional<unsigned> session_thread_limit();

// Session options: the runtime's defaults for nullopt; else `intra_op_threads`
// (at least 1) intra-op threads, one inter-op thread, and spinning off for
// both pools. The error is ONNX Runtime's text.
Result<OrtSessionOptionsPtr> make_session_options(std::optional<unsigned> intra_op_threads);

// A session from `model_path` with make_session_options(session_thread_limit())
// (the overload: with the given limit). Fails with
// "failed to create ONNX Runtime session builder: {}" or
// "failed to load ONNX model {path}: {ONNX Runtime's text}".
Result<OrtSessionPtr> create_onnx_session(const std::filesystem::path& model_path);
Result<OrtSessionPtr> create_onnx_session(const std::filesystem::path& model_path,
                                          std::optional<unsigned> intra_op_threads);

// Locks the session and returns the name of its first input, or none when it
// has no inputs (or the name cannot be read). A poisoned mutex gives
// "ONNX session lock was poisoned".
Result<std::optional<std::string>> session_first_input_name(GuardedSession& session);

// A tensor over caller-owned data (not copied: `data` must outlive the value).
// The error is ONNX Runtime's text.
Result<OrtValuePtr> make_float_tensor(std::vector<float>& data, const std::vector<std::int64_t>& shape);
Result<OrtValuePtr> make_int64_tensor(std::vector<std::int64_t>& data, const std::vector<std::int64_t>& shape);

// Runs `session` with exactly one input (`input_name` bound to `input`) and
// returns the output named "embedding" when the model has one, else its first
// output. Requires: the caller holds the session's mutex. The error is ONNX
// Runtime's text ("the model has no outputs" when it declares none).
Result<OrtValuePtr> run_for_embedding(OrtSession* session, const std::string& input_name, const OrtValue* input);

// A float tensor output: its dimensions and every value in storage order.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// Reads an output as a 32-bit float tensor; "failed to read embedding tensor: {}"
// when it is not one (another element type, not a tensor).
Result<FloatTensor> read_float_tensor(const OrtValue* output);

// Every value of an output, flat, in storage order, whatever its shape (the
// error as read_float_tensor's).
Result<std::vector<float>> read_embedding_tensor(const OrtValue* output);

// "[2, 768]": the dimensions in brackets, separated by ", ".
std::string format_shape(const std::vector<std::int64_t>& shape);

// Cuts a batch output of `n` images into n rows of equal length:
//   total % n != 0       "embedding batch output shape mismatch: shape {}, values {}, batch {}"
//   row length 0         "embedding batch output is empty: shape {}, batch {}"
//   n x row != total     "embedding batch output size mismatch: shape {}, values {}, batch {}, embedding dim {}"
// The row length is total / n, except for a shape of two or more dimensions
// whose first is n: then the product of the others (when each is at least 1
// and the product fits in 64 bits).
// Requires: n >= 1.
Result<std::vector<std::vector<float>>> split_embedding_batch(const FloatTensor& output, std::size_t n);

// read_float_tensor followed by split_embedding_batch.
Result<std::vector<std::vector<float>>> read_embedding_batch(const OrtValue* output, std::size_t n);

}  // namespace qv::embedding
